r"""Replays tests/golden/cases.txt through the Python API and formats the results.

The cases file is the single source of golden inputs: this module replays it
through `tallix`, and the native driver (tools/golden/driver.cpp) replays it
through the core library. Both print the same text, which is committed as
tests/golden/expected.txt.

Cases file, one statement per line ('#' starts a comment line):

    readouts CLASS NAME...      the no-argument readouts that `dump` prints, in order
    case NAME                   starts a case; objects live until `end`
    end
    OBJ = CLASS ARGS...         constructor
    OBJ = CLASS.STATIC ARGS...  static decoder (from_bytes, decode)
    OBJ = SRC.METHOD ARGS...    method returning a new object (finish)
    OBJ = reload SRC            SRC's byte form read back by its class's decoder
                                (the pickled form where the class has no public one)
    OBJ.METHOD ARGS... | ARGS... | ...
                                one call per group of arguments (a lone '|' separates)
    dump OBJ                    every readout of OBJ's class
    tallix.FUNCTION ARGS...     a module-level function (dot)

The readout "pickled" stands for the byte form inside the class's pickle
(__reduce_ex__), for classes whose byte form has no public method.

Tokens are separated by ASCII blanks. Argument tokens: hex float (0x1.8p+1, -0x0p+0), decimal integer, inf, -inf,
nan, #HHHHHHHHHHHHHHHH (a binary64 bit pattern), [v,v,...] (sequence of
floats; [v,...]*N repeats it N times), [[v,...],[v,...]] (rows, also with *N), 'text' (str key, no blanks),
['text','text',...] (a column of str keys, also with *N), @OBJ (an object), x:HEX (bytes; a
comma-separated list of hex runs, HH*N repeating one byte N times).

Output: "case NAME", then one line "CALL -> RESULT" for every call that
returns something or fails, and for every readout of a dump. RESULT is a float
as its 16-hex-digit bit pattern, an int in decimal, true/false, bytes as
LEN:HEX (LEN:sha256:HEX of the bytes above 600 bytes), a str as 'TEXT' (its
UTF-8 bytes, with blanks, control characters, the quote and the backslash as
\xHH), lists [a,b] and tuples (a,b) of those, or !KIND for a ValueError (the
StatError name, "undefined", "length", "edges" or "edges_differ").
"""
import hashlib
import os
import re
import struct
import sys

CASES = os.path.join(os.path.dirname(__file__), "golden", "cases.txt")
EXPECTED = os.path.join(os.path.dirname(__file__), "golden", "expected.txt")

LONG_BYTES = 600
STAT_ERRORS = ("Empty", "NonFinite", "ExactnessLost", "Degenerate")
VALUE_ERRORS = {
    "undefined (insufficient data or invalid input)": "undefined",
    "wrong byte length": "length",
    "edges must be sorted, finite, len>=2": "edges",
    "histograms with different edges cannot be merged": "edges_differ",
}
# Bytes of a str written as \xHH in its golden form.
ESCAPED = set(range(0x21)) | {0x27, 0x5C, 0x7F}


class CaseError(Exception):
    """A malformed statement in the cases file."""


def parse_bytes(text):
    out = bytearray()
    for run in text.split(","):
        if not run:
            continue
        if "*" in run:
            byte, n = run.split("*")
            out += bytes.fromhex(byte) * int(n)
        else:
            out += bytes.fromhex(run)
    return bytes(out)


def parse_float(tok):
    if tok.startswith("#"):
        return struct.unpack("<d", struct.pack("<Q", int(tok[1:], 16)))[0]
    if tok.lstrip("-").startswith("0x") or tok.lstrip("-") in ("inf", "nan"):
        return float.fromhex(tok)
    return float(tok)


def parse_arg(tok, objects):
    if tok.startswith("@"):
        return objects[tok[1:]]
    if tok.startswith("x:"):
        return parse_bytes(tok[2:])
    if tok.startswith("'"):
        if len(tok) < 2 or not tok.endswith("'"):
            raise CaseError(f"bad key {tok!r}")
        return tok[1:-1]
    if tok.startswith("['"):  # keys: ['text','text',...], also with *N
        body, times = (tok, "1") if tok.endswith("]") else tok.rsplit("*", 1)
        if not body.endswith("']"):
            raise CaseError(f"bad keys {tok!r}")
        return body[2:-2].split("','") * int(times)
    if tok.startswith("["):
        body, times = (tok, "1") if tok.endswith("]") else tok.rsplit("*", 1)
        if not body.endswith("]"):
            raise CaseError(f"bad list {tok!r}")
        inner = body[1:-1]
        if inner.startswith("["):  # rows: [[v,...],[v,...]]
            rows = [[parse_float(t) for t in r.split(",")] if r else [] for r in inner[1:-1].split("],[")]
            return [list(r) for _ in range(int(times)) for r in rows]
        return ([parse_float(t) for t in inner.split(",")] if inner else []) * int(times)
    if re.fullmatch(r"-?[0-9]+", tok):
        return int(tok)
    return parse_float(tok)


def fmt(result):
    if isinstance(result, bool):
        return "true" if result else "false"
    if isinstance(result, int):
        return str(result)
    if isinstance(result, float):
        return "%016x" % struct.unpack("<Q", struct.pack("<d", result))[0]
    if isinstance(result, bytes):
        if len(result) > LONG_BYTES:
            return f"{len(result)}:sha256:{hashlib.sha256(result).hexdigest()}"
        return f"{len(result)}:{result.hex()}"
    if isinstance(result, str):
        text = b"".join(b"\\x%02x" % b if b in ESCAPED else bytes([b]) for b in result.encode())
        return "'" + text.decode() + "'"
    if isinstance(result, list):
        return "[" + ",".join(fmt(r) for r in result) + "]"
    if isinstance(result, tuple):
        return "(" + ",".join(fmt(r) for r in result) + ")"
    raise CaseError(f"no golden form for {type(result).__name__}")


def fmt_error(exc):
    msg = str(exc)
    if msg in STAT_ERRORS:
        return "!" + msg
    if msg in VALUE_ERRORS:
        return "!" + VALUE_ERRORS[msg]
    raise CaseError(f"unexpected ValueError {msg!r}")


def pickled(obj):
    """The byte form that pickling an object stores."""
    restore, args = obj.__reduce_ex__(4)
    (b,) = args
    return b


def readout(obj, name):
    return (lambda: pickled(obj)) if name == "pickled" else getattr(obj, name)


def call(fn, args):
    """(result text or None) of fn(*args)."""
    try:
        r = fn(*args)
    except ValueError as e:
        return fmt_error(e)
    return None if r is None else fmt(r)


def parse(path=CASES):
    """(readouts by class, [(case name, [(line number, tokens)])])."""
    readouts, cases, current = {}, [], None
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            toks = [t for t in re.split(r"[ \t\r\n\f\v]+", line) if t]
            if not toks or toks[0].startswith("#"):
                continue
            if toks[0] == "readouts":
                readouts[toks[1]] = toks[2:]
            elif toks[0] == "case":
                if current is not None:
                    raise CaseError(f"line {lineno}: case inside a case")
                current = (toks[1], [])
            elif toks[0] == "end":
                cases.append(current)
                current = None
            else:
                if current is None:
                    raise CaseError(f"line {lineno}: statement outside a case")
                current[1].append((lineno, toks))
    if current is not None:
        raise CaseError("missing end")
    return readouts, cases


def replay_case(tallix, readouts, statements, used=None):
    """The output lines of one case. `used` collects (class, method) pairs."""
    used = set() if used is None else used
    objects, out = {}, []
    for lineno, toks in statements:
        try:
            if toks[0] == "dump":
                obj = objects[toks[1]]
                for name in readouts[type(obj).__name__]:
                    used.add((type(obj).__name__, name))
                    out.append(f"{toks[1]}.{name} -> {call(readout(obj, name), [])}")
            elif len(toks) >= 3 and toks[1] == "=":
                target, rhs, args = toks[0], toks[2], toks[3:]
                if rhs == "reload":
                    src = objects[args[0]]
                    cls = type(src)
                    if hasattr(cls, "from_bytes") or hasattr(cls, "decode"):
                        fn = cls.from_bytes if hasattr(cls, "from_bytes") else cls.decode
                        enc = src.to_bytes if hasattr(src, "to_bytes") else src.encode
                        used.update({(cls.__name__, fn.__name__), (cls.__name__, enc.__name__)})
                        objects[target] = fn(enc())
                    else:
                        restore, restore_args = src.__reduce_ex__(4)
                        objects[target] = restore(*restore_args)
                    continue
                head, _, method = rhs.partition(".")
                if head in objects:
                    base, cls_name = objects[head], type(objects[head]).__name__
                else:
                    base = getattr(tallix, head)
                    cls_name = base.__name__
                fn = getattr(base, method) if method else base
                used.add((cls_name, method or "__new__"))
                try:
                    objects[target] = fn(*[parse_arg(t, objects) for t in args])
                except ValueError as e:
                    out.append(f"{' '.join(toks)} -> {fmt_error(e)}")
            else:
                head, _, method = toks[0].partition(".")
                if head == "tallix":
                    used.add(("tallix", method))
                    r = call(getattr(tallix, method), [parse_arg(t, objects) for t in toks[1:]])
                    out.append(" ".join(toks) + " -> " + r)
                    continue
                fn = getattr(objects[head], method)
                used.add((type(objects[head]).__name__, method))
                groups = [[]]
                for t in toks[1:]:
                    if t == "|":
                        groups.append([])
                    else:
                        groups[-1].append(t)
                for args in groups:
                    r = call(fn, [parse_arg(t, objects) for t in args])
                    if r is not None:
                        out.append(" ".join([toks[0]] + args) + " -> " + r)
        except (KeyError, AttributeError, IndexError) as e:
            raise CaseError(f"line {lineno}: {' '.join(toks)}: {e!r}") from e
    return out


def replay(tallix, path=CASES, used=None):
    """{case name: output lines} in file order."""
    readouts, cases = parse(path)
    return {name: replay_case(tallix, readouts, stmts, used) for name, stmts in cases}


def render(results):
    lines = []
    for name, out in results.items():
        lines.append(f"case {name}")
        lines.extend(out)
    return "\n".join(lines) + "\n"


def read_expected(path=EXPECTED):
    """{case name: output lines} of the committed expected file."""
    results, current = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("case "):
                current = results.setdefault(line[5:], [])
            else:
                current.append(line)
    return results


if __name__ == "__main__":
    # python3 tests/golden_replay.py --write   regenerates the expected file
    import tallix as _tallix

    text = render(replay(_tallix))
    if "--write" in sys.argv[1:]:
        with open(EXPECTED, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
