"""Arrow C data from a hostile producer: structures built by hand with ctypes
and handed over through __arrow_c_array__ / __arrow_c_stream__ capsules.
Every malformed field is refused with a ValueError naming it, before any of
its pointers is followed, and the object stays as it was; valid structures
are read; release callbacks (Python code here) run once each, on the calling
thread, and never disturb the exception being raised."""
import ctypes
import threading

import pytest

import tallix

c_int64, c_void_p, c_char_p = ctypes.c_int64, ctypes.c_void_p, ctypes.c_char_p


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


class ArrowArrayStream(ctypes.Structure):
    pass


SCHEMA_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
ARRAY_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
GET_SCHEMA = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowSchema))
GET_NEXT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowArray))
GET_LAST_ERROR = ctypes.CFUNCTYPE(c_char_p, ctypes.POINTER(ArrowArrayStream))
STREAM_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))

ArrowSchema._fields_ = [
    ("format", c_char_p), ("name", c_char_p), ("metadata", c_char_p), ("flags", c_int64),
    ("n_children", c_int64), ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
    ("dictionary", ctypes.POINTER(ArrowSchema)), ("release", SCHEMA_RELEASE), ("private_data", c_void_p)]
ArrowArray._fields_ = [
    ("length", c_int64), ("null_count", c_int64), ("offset", c_int64), ("n_buffers", c_int64),
    ("n_children", c_int64), ("buffers", ctypes.POINTER(c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))), ("dictionary", ctypes.POINTER(ArrowArray)),
    ("release", ARRAY_RELEASE), ("private_data", c_void_p)]
ArrowArrayStream._fields_ = [
    ("get_schema", GET_SCHEMA), ("get_next", GET_NEXT), ("get_last_error", GET_LAST_ERROR),
    ("release", STREAM_RELEASE), ("private_data", c_void_p)]

_new_capsule = ctypes.pythonapi.PyCapsule_New
_new_capsule.restype = ctypes.py_object
_new_capsule.argtypes = [c_void_p, c_char_p, c_void_p]
NAMES = {ArrowSchema: b"arrow_schema", ArrowArray: b"arrow_array", ArrowArrayStream: b"arrow_array_stream"}


class Producer:
    """Owns every structure and buffer it hands out, and records the release
    callbacks that ran (by structure, and on which thread)."""

    def __init__(self):
        self.keep = []
        self.released = []
        self.threads = set()

    def hold(self, *objs):
        self.keep.extend(objs)
        return objs[0]

    def _mark(self, what):
        self.released.append(what)
        self.threads.add(threading.get_ident())

    def schema(self, fmt=b"g", children=(), name=b"x"):
        s = self.hold(ArrowSchema())
        s.format, s.name, s.n_children = fmt, name, len(children)
        if children:
            arr = self.hold((ctypes.POINTER(ArrowSchema) * len(children))(*[ctypes.pointer(c) for c in children]))
            s.children = ctypes.cast(arr, ctypes.POINTER(ctypes.POINTER(ArrowSchema)))
        s.release = self.hold(SCHEMA_RELEASE(lambda p: (self._mark("schema"),
                                                        setattr(p.contents, "release", SCHEMA_RELEASE()))))
        return s

    def array(self, values=(1.0, 2.0, 3.0, 4.0), children=(), validity=None, null_count=0, n_buffers=None):
        a = self.hold(ArrowArray())
        data = self.hold((ctypes.c_double * max(len(values), 1))(*values))
        bufs = [validity, ctypes.addressof(data)] if not children else [validity]
        buffers = self.hold((c_void_p * len(bufs))(*bufs))
        a.length = len(values) if not children else children[0].length
        a.null_count, a.n_buffers = null_count, len(bufs) if n_buffers is None else n_buffers
        a.buffers = ctypes.cast(buffers, ctypes.POINTER(c_void_p))
        a.n_children = len(children)
        if children:
            arr = self.hold((ctypes.POINTER(ArrowArray) * len(children))(*[ctypes.pointer(c) for c in children]))
            a.children = ctypes.cast(arr, ctypes.POINTER(ctypes.POINTER(ArrowArray)))
        a.release = self.hold(ARRAY_RELEASE(lambda p: (self._mark("array"),
                                                       setattr(p.contents, "release", ARRAY_RELEASE()))))
        return a

    def capsule(self, struct):
        return _new_capsule(ctypes.addressof(struct), NAMES[type(struct)], None)

    def stream(self, schema, arrays, **override):
        st = self.hold(ArrowArrayStream())
        queue = list(arrays)

        def get_schema(_, out):
            ctypes.memmove(out, ctypes.addressof(schema), ctypes.sizeof(ArrowSchema))
            schema.release = SCHEMA_RELEASE()  # moved out
            return 0

        def get_next(_, out):
            if not queue:
                ctypes.memset(out, 0, ctypes.sizeof(ArrowArray))
                return 0
            a = queue.pop(0)
            ctypes.memmove(out, ctypes.addressof(a), ctypes.sizeof(ArrowArray))
            a.release = ARRAY_RELEASE()
            return 0

        st.get_schema = self.hold(GET_SCHEMA(get_schema))
        st.get_next = self.hold(GET_NEXT(get_next))
        st.get_last_error = self.hold(GET_LAST_ERROR(lambda _: None))
        st.release = self.hold(STREAM_RELEASE(lambda p: (self._mark("stream"),
                                                         setattr(p.contents, "release", STREAM_RELEASE()))))
        for k, v in override.items():
            setattr(st, k, v)
        return st


class ArrayOf:
    def __init__(self, producer, schema, array):
        self.p, self.schema, self.array = producer, schema, array

    def __arrow_c_array__(self, requested_schema=None):
        return self.p.capsule(self.schema), self.p.capsule(self.array)


class StreamOf:
    def __init__(self, producer, stream):
        self.p, self.stream = producer, stream

    def __arrow_c_stream__(self, requested_schema=None):
        return self.p.capsule(self.stream)


def column(p, **kw):
    return p.schema(), p.array(**kw)


def table(p):
    kids = [p.schema(name=b"a"), p.schema(name=b"b")]
    return p.schema(b"+s", kids), p.array(children=[p.array((1.0, 2.0, 3.0)), p.array((4.0, 5.0, 6.0))])


def set_(field, value):
    return lambda s, a: setattr(a, field, value)


def set_schema(field, value):
    return lambda s, a: setattr(s, field, value)


def child(k, field, value):
    return lambda s, a: setattr(a.children[k].contents, field, value)


def _null(pointer_type):
    return ctypes.cast(None, pointer_type)


# (id, column or table, mutation of (schema, array), message pattern)
MALFORMED = [
    ("length -1", column, set_("length", -1), r"ArrowArray\.length is -1"),
    ("length -5", column, set_("length", -5), r"ArrowArray\.length is -5"),
    ("offset -1", column, set_("offset", -1), r"ArrowArray\.offset is -1"),
    ("offset overflow", column, set_("offset", 2**63 - 2), r"ArrowArray\.offset \+ length overflows"),
    ("null_count -2", column, set_("null_count", -2), r"ArrowArray\.null_count is -2"),
    ("null_count > length", column, set_("null_count", 5), r"ArrowArray\.null_count is 5, more than its length 4"),
    ("n_buffers 1", column, set_("n_buffers", 1), r"ArrowArray\.n_buffers is 1 for Arrow format 'g', which has 2"),
    ("n_buffers -1", column, set_("n_buffers", -1), r"ArrowArray\.n_buffers is -1"),
    ("buffers NULL", column, set_("buffers", _null(ctypes.POINTER(c_void_p))), r"ArrowArray\.buffers is NULL"),
    ("data NULL", column, lambda s, a: a.buffers.__setitem__(1, None), r"ArrowArray\.buffers\[1\] \(data\) is NULL"),
    ("validity NULL, nulls", column, set_("null_count", 1), r"ArrowArray\.buffers\[0\] \(validity\) is NULL"),
    ("validity NULL, unknown", column, set_("null_count", -1), r"ArrowArray\.buffers\[0\] \(validity\) is NULL"),
    ("array n_children -1", column, set_("n_children", -1), r"ArrowArray\.n_children is -1"),
    ("array n_children 1", column, set_("n_children", 1), r"ArrowArray\.n_children is 1 but its schema has 0"),
    ("array dictionary", column, lambda s, a: setattr(a, "dictionary", ctypes.pointer(ArrowArray())),
     r"ArrowArray\.dictionary is set but its schema has none"),
    ("format NULL", column, set_schema("format", None), r"ArrowSchema\.format is NULL"),
    ("schema n_children -1", column, set_schema("n_children", -1), r"ArrowSchema\.n_children is -1"),
    ("schema children NULL", column, set_schema("n_children", 1), r"ArrowSchema\.children is NULL with n_children 1"),
    ("schema released", column, set_schema("release", SCHEMA_RELEASE()), r"ArrowSchema is released"),
    ("array released", column, set_("release", ARRAY_RELEASE()), r"ArrowArray is released"),
    ("schema child NULL", table, lambda s, a: s.children.__setitem__(1, _null(ctypes.POINTER(ArrowSchema))),
     r"ArrowSchema\.children\[1\] is NULL"),
    ("schema child released", table, lambda s, a: setattr(s.children[0].contents, "release", SCHEMA_RELEASE()),
     r"ArrowSchema\.children\[0\] is released"),
    ("array children NULL", table, set_("children", _null(ctypes.POINTER(ctypes.POINTER(ArrowArray)))),
     r"ArrowArray\.children is NULL with n_children 2"),
    ("array child NULL", table, lambda s, a: a.children.__setitem__(0, _null(ctypes.POINTER(ArrowArray))),
     r"ArrowArray\.children\[0\] is NULL"),
    ("array n_children 1 of 2", table, set_("n_children", 1), r"ArrowArray\.n_children is 1 but its schema has 2"),
    ("child length -1", table, child(0, "length", -1), r"ArrowArray\.children\[0\]\.length is -1"),
    ("child offset -1", table, child(1, "offset", -1), r"ArrowArray\.children\[1\]\.offset is -1"),
    ("child shorter", table, child(1, "length", 2), r"ArrowArray\.children\[1\]\.length is 2, shorter"),
    ("child data NULL", table, lambda s, a: a.children[0].contents.buffers.__setitem__(1, None),
     r"ArrowArray\.children\[0\]\.buffers\[1\] \(data\) is NULL"),
    ("struct n_buffers 0", table, set_("n_buffers", 0), r"ArrowArray\.n_buffers is 0 for Arrow format '\+s'"),
    ("struct offset past children", table, set_("offset", 1), r"ArrowArray\.children\[0\]\.length is 3, shorter"),
]


def _receiver(kind):
    if kind is column:
        s = tallix.SumF64()
        s.add(0.5)
        return s, lambda data: s.extend(data)
    m = tallix.CovMatrixF64(2)
    m.add([1.0, 2.0], 3.0)
    return m, lambda data: m.extend(data, [1.0, 2.0, 3.0])


def _state(obj):
    return obj.to_bytes() if hasattr(obj, "to_bytes") else obj.encode()


@pytest.mark.parametrize("via_stream", [False, True], ids=["array", "stream"])
@pytest.mark.parametrize("case", MALFORMED, ids=[c[0] for c in MALFORMED])
def test_malformed_structures_are_refused_naming_the_field(case, via_stream):
    _, kind, mutate, message = case
    p = Producer()
    schema, array = kind(p)
    mutate(schema, array)
    obj, extend = _receiver(kind)
    before = _state(obj)
    if via_stream:
        if "released" in case[0] and case[0].startswith("schema released"):
            pytest.skip("a stream's schema is produced by get_schema")
        data = StreamOf(p, p.stream(schema, [array]))
        message = message.replace(r"ArrowArray", r"the stream's ArrowArray 0", 1) if message.startswith(
            r"ArrowArray") else message.replace(r"ArrowSchema", r"the stream's ArrowSchema", 1)
        if case[0] == "array released":
            # A released array is how a stream says it has ended: an empty column.
            extend(data)
            assert _state(obj) == before
            return
    else:
        data = ArrayOf(p, schema, array)
    with pytest.raises(ValueError, match="^malformed Arrow data: " + message):
        extend(data)
    assert _state(obj) == before
    assert p.threads <= {threading.get_ident()}


@pytest.mark.parametrize("kind", [column, table], ids=["column", "table"])
def test_valid_hand_built_structures_are_read(kind):
    p = Producer()
    schema, array = kind(p)
    obj, extend = _receiver(kind)
    extend(ArrayOf(p, schema, array))
    if kind is column:
        assert obj.value() == 10.5 and obj.count() == 5
    else:
        assert obj.count() == 4
    assert sorted(p.released) == ["array", "schema"]
    assert p.threads == {threading.get_ident()}


def test_validity_buffer_may_be_null_only_without_nulls_and_any_buffer_when_empty():
    p = Producer()
    s = tallix.SumF64()
    s.extend(ArrayOf(p, *column(p, null_count=0)))  # no validity, no nulls
    bits = p.hold((ctypes.c_uint8 * 1)(0b1111))
    s.extend(ArrayOf(p, p.schema(), p.array(validity=ctypes.addressof(bits), null_count=-1)))  # unknown count
    empty = p.array(values=())
    empty.buffers[1] = None
    empty.n_buffers = 2
    s.extend(ArrayOf(p, p.schema(), empty))  # offset + length 0: the data buffer may be NULL
    assert s.count() == 8 and s.value() == 20.0


def test_stream_chunk_lengths_are_checked_one_by_one_and_summed():
    p = Producer()
    s = tallix.SumF64()
    bad = p.array((1.0,))
    bad.length = -1
    with pytest.raises(ValueError, match=r"the stream's ArrowArray 1\.length is -1"):
        s.extend(StreamOf(p, p.stream(p.schema(), [p.array((1.0, 2.0)), bad])))
    # Lengths that each fit but add up past 2**63 - 1 (nothing is read).
    big = []
    for _ in range(3):
        a = p.array((1.0,))
        a.length = 2**62
        big.append(a)
    with pytest.raises(ValueError, match=r"add up to more than 2\*\*63 - 1"):
        s.extend(StreamOf(p, p.stream(p.schema(), big)))
    assert s.count() == 0
    assert p.released.count("stream") == 2
    assert p.threads == {threading.get_ident()}


@pytest.mark.parametrize("field", ["get_schema", "get_next", "get_last_error", "release"])
def test_stream_callbacks_must_be_there(field):
    p = Producer()
    null = {"get_schema": GET_SCHEMA, "get_next": GET_NEXT, "get_last_error": GET_LAST_ERROR,
            "release": STREAM_RELEASE}[field]()
    st = p.stream(p.schema(), [p.array()], **{field: null})
    s = tallix.SumF64()
    what = " is released" if field == "release" else f"\\.{field} is NULL"
    with pytest.raises(ValueError, match="ArrowArrayStream" + what):
        s.extend(StreamOf(p, st))
    assert s.count() == 0


def test_wrong_capsules_are_type_errors():
    class NotCapsules:
        def __arrow_c_array__(self, requested_schema=None):
            return (1, 2, 3)

    with pytest.raises(TypeError, match="pair of capsules"):
        tallix.SumF64().extend(NotCapsules())


def test_release_callbacks_that_run_python_keep_the_error_being_raised():
    """A release callback runs Python code (a list append, an import, an
    exception it swallows itself) while the refusal is on its way out: the
    caller sees the refusal, and the callback's effects all happen."""
    seen = []

    def noisy(kind):
        def release(ptr):
            import json  # noqa: F401  (Python code that touches the import machinery)
            try:
                raise KeyError("inside the callback")
            except KeyError:
                pass
            seen.append((kind, threading.get_ident()))
            ptr.contents.release = SCHEMA_RELEASE() if kind == "schema" else ARRAY_RELEASE()
        return release

    p = Producer()
    schema = p.schema(b"+s", [p.schema(name=b"a"), p.schema(b"u", name=b"b")])  # a string column: refused
    array = p.array(children=[p.array((1.0, 2.0)), p.array((3.0, 4.0))])
    schema.release = p.hold(SCHEMA_RELEASE(noisy("schema")))
    array.release = p.hold(ARRAY_RELEASE(noisy("array")))
    m = tallix.CovMatrixF64(2)
    with pytest.raises(TypeError, match="Arrow type 'string'"):
        m.extend(ArrayOf(p, schema, array), [1.0, 2.0])
    assert sorted(k for k, _ in seen) == ["array", "schema"]
    assert {t for _, t in seen} == {threading.get_ident()}

    # A stream whose chunk is malformed: its release and the stream's run too.
    seen.clear()
    p2 = Producer()
    bad = p2.array((1.0,))
    bad.null_count = -7
    bad.release = p2.hold(ARRAY_RELEASE(noisy("array")))
    st = p2.stream(p2.schema(), [bad])
    with pytest.raises(ValueError, match=r"null_count is -7"):
        tallix.SumF64().extend(StreamOf(p2, st))
    assert [k for k, _ in seen] == ["array"] and sorted(p2.released) == ["schema", "stream"]


def test_large_pool_sized_arrow_input_releases_on_the_calling_thread():
    """A batch large enough for the worker threads: the release callbacks
    still run on the calling thread."""
    n = 3_000_000
    p = Producer()
    values = (ctypes.c_double * n)()
    ctypes.memset(values, 0, ctypes.sizeof(values))
    values[0], values[n - 1] = 1.5, 2.5
    a = p.array((0.0,))
    a.buffers[1] = ctypes.addressof(values)
    a.length = n
    s = tallix.SumF64()
    s.extend(ArrayOf(p, p.schema(), a))
    assert s.value() == 4.0 and s.count() == n
    assert p.threads == {threading.get_ident()}
