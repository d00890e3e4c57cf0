/*
 * Classifies buffer formats and reads numeric buffers in place. take() copies the format and shape
 * out of a view and releases it, then makes the checks that may run Python code, keeping only the
 * exporter, element type and byte order. open() takes a view of that exporter again, confirms that
 * it still matches and describes it as strided chunks. Both steps classify the format the same
 * way, so a difference means that the buffer changed between them. open() relies on a take() that
 * returned kTaken.
 */
#include "batch_input_buffer.h"

#include <bit>
#include <optional>
#include <string>

#include "batch_input_refusals.h"

namespace tallix::py {

namespace {

// array.array.
PyObject* array_type() {
  static PyObject* type = nullptr;
  if (!type) type = type_of_imported("array", "array");
  return type;
}

// What a buffer format holds.
struct Format {
  enum Kind { Number, Objects, NoFloat } kind = NoFloat;
  Elem elem = Elem::F64;
  bool swapped = false;
};

// An integer's width comes from itemsize, not from its letter: 'l' gives I32 with itemsize 4 and
// I64 with 8. Whatever matches no case stays NoFloat.
Format classify(const char* f, Py_ssize_t itemsize) {
  Format r;
  if (!f) f = "B";  // no format: unsigned bytes
  char order = '@';
  if (*f == '@' || *f == '=' || *f == '<' || *f == '>' || *f == '!') order = *f++;
  // Complex 'Zd' and counted '3f' both leave two characters here, so they stay NoFloat.
  if (f[0] == '\0' || f[1] != '\0') return r;  // one item code, no count or struct
  constexpr bool native_little = std::endian::native == std::endian::little;
  const bool little = order == '<' || ((order == '@' || order == '=') && native_little);
  // On a little-endian machine '>' and '!' leave little false, so the items are swapped; one-byte
  // items have no order to swap.
  r.swapped = little != native_little && itemsize > 1;
  auto integer = [&](bool is_signed) {
    const auto e = integer_elem(static_cast<size_t>(itemsize), is_signed);
    if (!e) return;
    r.elem = *e;
    r.kind = Format::Number;
  };
  auto floating = [&](Elem e) {
    // Here the letter fixes the type, so an itemsize that disagrees with it leaves the format
    // NoFloat.
    if (static_cast<size_t>(itemsize) != elem_size(e)) return;
    r.elem = e;
    r.kind = Format::Number;
  };
  switch (f[0]) {
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q':
    case 'n':
      integer(true);
      break;
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q':
    case 'N':
      integer(false);
      break;
    case '?':
      floating(Elem::Bool);
      break;
    case 'e':
      floating(Elem::F16);
      break;
    case 'f':
      floating(Elem::F32);
      break;
    case 'd':
      floating(Elem::F64);
      break;
    case 'g':
      floating(Elem::LongDouble);
      break;
    case 'O':
      // The items are object pointers, which can be followed only in native mode and at pointer
      // size.
      if (order == '@' && itemsize == sizeof(PyObject*)) r.kind = Format::Objects;
      break;
    default:
      break;
  }
  return r;
}

// The first set element of a numpy mask (bool items) of the given shape and
// strides, as a flat index, or nothing.
std::optional<size_t> first_masked(const Py_buffer& m) {
  const char* base = static_cast<const char*>(m.buf);
  // A zero-dimensional mask is one flag for the whole array; a set one is reported as index 0.
  if (m.ndim == 0) return *base ? std::optional<size_t>(0) : std::nullopt;
  const Py_ssize_t rows = m.shape[0], cols = m.ndim == 2 ? m.shape[1] : 1;
  for (Py_ssize_t i = 0; i < rows; ++i)
    for (Py_ssize_t j = 0; j < cols; ++j) {
      const char* p = base + i * m.strides[0] + (m.ndim == 2 ? j * m.strides[1] : 0);
      // The index counts in row order whatever the memory layout: with 3 columns, row 2 and column
      // 1 give 7.
      if (*p) return static_cast<size_t>(i * cols + j);
    }
  return std::nullopt;
}

}  // namespace

std::optional<NumberFormat> number_format(const char* format, Py_ssize_t itemsize) {
  const Format f = classify(format, itemsize);
  if (f.kind != Format::Number) return std::nullopt;
  return NumberFormat{f.elem, f.swapped};
}

// Climbs the chain of bases until it meets a static type or array.array, and gives up at the first
// class whose buffer slots differ from its base's.
bool trusted_exporter(PyObject* o) {
  if (PyMemoryView_Check(o)) return true;
  for (PyTypeObject* t = Py_TYPE(o);;) {
    if (!(PyType_GetFlags(t) & Py_TPFLAGS_HEAPTYPE)) return true;
    // array.array can itself be a heap type with buffer slots its base lacks, so it is matched by
    // identity before the slots are compared.
    if (reinterpret_cast<PyObject*>(t) == array_type()) return true;
    // A heap type is trusted when its base is and it inherits the base's
    // buffer methods (a class defining __buffer__ or __release_buffer__ gets
    // methods of its own that run its Python code).
    auto* base = static_cast<PyTypeObject*>(PyType_GetSlot(t, Py_tp_base));
    if (!base || PyType_GetSlot(t, Py_bf_getbuffer) != PyType_GetSlot(base, Py_bf_getbuffer) ||
        PyType_GetSlot(t, Py_bf_releasebuffer) != PyType_GetSlot(base, Py_bf_releasebuffer))
      return false;
    t = base;
  }
}

BufferReader::Took BufferReader::take(PyObject* o, const Want& want) {
  Py_buffer v;
  // This request asks for strides and a format but not for write access or contiguity, so
  // read-only and sliced arrays qualify.
  if (PyObject_GetBuffer(o, &v, PyBUF_RECORDS_RO) != 0) {
    // These three mean that no such buffer is to be had; another exception, such as MemoryError,
    // is passed on.
    if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_TypeError))
      return kFailed;
    PyErr_Clear();
    // An array that cannot export its dtype (datetime64): refused by name.
    std::string dt;
    const int has = dtype_text(o, dt);
    if (has != 0) return has < 0 ? kFailed : (refuse_kind(want.label, "dtype '" + dt + "'"), kFailed);
    return kNotReadable;
  }
  // Everything needed is copied out and the view released before anything
  // that may run Python code.
  const Format f = classify(v.format, v.itemsize);
  const std::string format = v.format ? v.format : "B";
  std::vector<Py_ssize_t> shape(v.shape, v.shape + v.ndim);
  PyBuffer_Release(&v);
  // Past this check shape has one or two entries, as the indexing below needs; a zero-dimensional
  // buffer is refused here.
  if (shape.size() != static_cast<size_t>(want.dims)) return refuse_shape(want.dims, shape), kFailed;
  if (f.kind == Format::NoFloat) {
    std::string dt;
    const int has = dtype_text(o, dt);
    if (has < 0) return kFailed;
    return refuse_kind(want.label, has ? "dtype '" + dt + "'" : "buffer format '" + format + "'"), kFailed;
  }
  if (f.kind == Format::Objects) {
    shape_ = std::move(shape);
    return kObjects;
  }
  // A numpy masked array: its masked values are nulls.
  if (PyType_GetFlags(Py_TYPE(o)) & Py_TPFLAGS_HEAPTYPE) {
    Ref mask{PyObject_GetAttrString(o, "mask")};
    if (!mask) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return kFailed;
      PyErr_Clear();
    } else if (PyObject_CheckBuffer(mask.get()) && trusted_exporter(mask.get())) {
      Py_buffer m;
      if (PyObject_GetBuffer(mask.get(), &m, PyBUF_RECORDS_RO) != 0) return kFailed;
      std::optional<size_t> at;
      if (m.itemsize == 1 && (m.ndim == 0 || m.ndim == want.dims)) at = first_masked(m);
      PyBuffer_Release(&m);
      const size_t n = shape.empty() ? 0 : static_cast<size_t>(shape[0]);
      // A set zero-dimensional mask gives index 0 even for an empty array, which has no value to
      // refuse, hence the tests of n and width.
      if (at && n > 0) {
        if (want.dims == kColumn) return refuse_null(want.label, *at), kFailed;
        const size_t width = static_cast<size_t>(shape[1]);
        if (width > 0) {
          // Splits the flat index again: 7 with width 3 is column 1, row 2.
          const std::string col = std::to_string(*at % width);
          return refuse_null(&col, *at / width), kFailed;
        }
      }
    }
  }
  // The reference held here keeps the exporter alive until open() asks for its buffer again.
  exporter_ = Ref{(Py_INCREF(o), o)};
  elem_ = f.elem;
  swapped_ = f.swapped;
  return kTaken;
}

bool BufferReader::open(Views& views, const Want& want, Batch& out) {
  const Py_buffer* v = views.take(exporter_.get());
  if (!v) {
    PyErr_Clear();
    return false;
  }
  const Format f = classify(v->format, v->itemsize);
  // Python code may have run since take(), so type, byte order and dimensions are compared again;
  // the lengths used below come from this view.
  if (f.kind != Format::Number || f.elem != elem_ || f.swapped != swapped_ || v->ndim != want.dims) return false;
  const char* buf = static_cast<const char*>(v->buf);
  if (want.dims == kColumn) {
    out.column.append(Chunk{buf, v->strides[0], static_cast<size_t>(v->shape[0]), elem_, swapped_, 0});
    return true;
  }
  Table& t = out.table;
  t.n = static_cast<size_t>(v->shape[0]);
  t.width = static_cast<size_t>(v->shape[1]);
  t.columns.resize(t.width);
  // Column k starts k column strides in and advances by the row stride: for a C-ordered 2 by 3
  // array of doubles, column 1 starts at byte 8 and steps by 24.
  for (size_t k = 0; k < t.width; ++k)
    t.columns[k].append(Chunk{buf + static_cast<Py_ssize_t>(k) * v->strides[1], v->strides[0], t.n, elem_, swapped_, 0});
  return true;
}

}  // namespace tallix::py
