"""The layers of the native code, read from its includes.

LAYERS is the one list of the folders in order: a file may include files of
its own folder and of the folders before it, never of a later one (nor of a
peer: the two front ends share a place in the list). A .h file with its .cpp
and .inc files of the same name is one unit, and the includes between units
must have no cycle, inside a folder too: a unit that includes a header which
includes the unit's own header is a cycle even though no header includes
itself.
"""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Bottom first. A tuple holds peers, which may not include one another.
LAYERS = [
    "src/cpu",  # the one kernel switch: what the machine runs, TALLIX_KERNELS
    "src/exact",  # exact arithmetic and byte forms
    "src/columns",  # columns and tables of numbers that others own
    "src/engine",  # the batch engine: kernels, splitting, pool, stops
    "src/states",  # the states of the classes, each with its batch entry
    "bindings/api",  # the classes, declared without Python
    ("bindings/python/src/lib", "tools/golden"),  # the two front ends
]

# Where a quoted include is looked for after the including file's own
# folder: the include directories of the build (CMakeLists.txt).
INCLUDE_ROOTS = ["src", "bindings/api"]

SOURCE_SUFFIXES = (".h", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def _layer_index():
    index = {}
    for rank, entry in enumerate(LAYERS):
        for folder in entry if isinstance(entry, tuple) else (entry,):
            index[folder] = rank
    return index


LAYER_RANK = _layer_index()


def _sources(root):
    scanned = ["src", "bindings/api", "bindings/python/src/lib", "tools"]
    files = []
    for top in scanned:
        files += [p for p in (root / top).rglob("*") if p.suffix in SOURCE_SUFFIXES]
    return sorted(files)


def _folder(root, path):
    """The declared folder holding path, or None."""
    rel = path.relative_to(root).as_posix()
    best = None
    for folder in LAYER_RANK:
        if rel.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def _unit(root, path):
    return path.relative_to(root).with_suffix("").as_posix()


def _resolve(root, path, name):
    for base in [path.parent] + [root / r for r in INCLUDE_ROOTS]:
        candidate = (base / name).resolve()
        if candidate.is_file():
            return candidate
    return None


def read_includes(root=ROOT):
    """(edges, unresolved): edges maps each source file to the source files
    it includes; unresolved lists (file, name) of quoted includes found
    nowhere."""
    edges, unresolved = {}, []
    for path in _sources(root):
        targets = []
        for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            target = _resolve(root, path, name)
            if target is None:
                unresolved.append((path.relative_to(root).as_posix(), name))
            else:
                targets.append(target)
        edges[path.resolve()] = targets
    return edges, unresolved


def unit_graph(root=ROOT):
    edges, _ = read_includes(root)
    graph = {}
    for path, targets in edges.items():
        unit = _unit(root, path)
        graph.setdefault(unit, set())
        for t in targets:
            other = _unit(root, t)
            if other != unit:
                graph[unit].add(other)
    return graph


def find_cycles(graph):
    """The cycles of graph, one per strongly connected component of more
    than one unit, each as a closed path."""
    order, low, on_stack, stack, components = {}, {}, set(), [], []

    def visit(v):
        order[v] = low[v] = len(order)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in order:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], order[w])
        if low[v] == order[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                components.append(set(comp))

    for v in sorted(graph):
        if v not in order:
            visit(v)

    cycles = []
    for comp in components:
        start = min(comp)
        # The shortest way back to start inside the component.
        paths, seen, found = [[start]], {start}, None
        while paths and found is None:
            nxt = []
            for p in paths:
                for w in sorted(graph[p[-1]] & comp):
                    if w == start:
                        found = p + [start]
                        break
                    if w not in seen:
                        seen.add(w)
                        nxt.append(p + [w])
                if found:
                    break
            paths = nxt
        cycles.append(found)
    return cycles


def test_layers_are_folders_that_exist():
    for folder in LAYER_RANK:
        assert (ROOT / folder).is_dir(), f"{folder} is declared as a layer but does not exist"


def test_every_core_folder_is_a_layer_and_says_what_it_holds():
    for sub in sorted(p for p in (ROOT / "src").iterdir() if p.is_dir()):
        rel = sub.relative_to(ROOT).as_posix()
        assert rel in LAYER_RANK, f"{rel} is not in LAYERS"
        readme = sub / "README.md"
        assert readme.is_file() and "May use" in readme.read_text(), (
            f"{rel}/README.md must say what the folder holds and what it may use")


def test_every_source_file_sits_in_a_layer():
    outside = [p.relative_to(ROOT).as_posix() for p in _sources(ROOT) if _folder(ROOT, p) is None]
    assert outside == [], f"source files outside every folder of LAYERS: {outside}"


def test_every_quoted_include_is_a_file_of_the_tree():
    _, unresolved = read_includes()
    assert unresolved == [], f"quoted includes found nowhere: {unresolved}"


def test_no_include_points_up_or_across():
    edges, _ = read_includes()
    wrong = []
    for path, targets in edges.items():
        here = _folder(ROOT, path)
        if here is None:
            continue
        for t in targets:
            there = _folder(ROOT, t)
            if there is None or there == here:
                continue
            if LAYER_RANK[there] >= LAYER_RANK[here]:
                wrong.append(f"{path.relative_to(ROOT)} -> {t.relative_to(ROOT)}")
    assert wrong == [], "includes of a later (or peer) layer:\n  " + "\n  ".join(sorted(wrong))


def test_no_cycle_between_units():
    cycles = find_cycles(unit_graph())
    assert cycles == [], "include cycles between units:\n  " + "\n  ".join(" -> ".join(c) for c in cycles)


@pytest.mark.parametrize(
    "graph, expected",
    [
        ({"a": {"b"}, "b": set()}, []),
        ({"a": {"b"}, "b": {"a"}}, [["a", "b", "a"]]),
        ({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}, [["a", "b", "c", "a"]]),
        ({"a": {"b"}, "b": {"a"}, "c": {"d"}, "d": {"c"}}, [["a", "b", "a"], ["c", "d", "c"]]),
    ],
)
def test_cycle_finder(graph, expected):
    assert sorted(find_cycles(graph)) == expected


def test_a_header_and_its_source_are_one_unit(tmp_path):
    # x.cpp -> y.h -> x.h: no header includes itself, yet the units cycle.
    lib = tmp_path / "src" / "exact"
    lib.mkdir(parents=True)
    (lib / "x.h").write_text("")
    (lib / "x.cpp").write_text('#include "exact/x.h"\n#include "exact/y.h"\n')
    (lib / "y.h").write_text('#include "exact/x.h"\n')
    assert find_cycles(unit_graph(tmp_path)) == [["src/exact/x", "src/exact/y", "src/exact/x"]]
