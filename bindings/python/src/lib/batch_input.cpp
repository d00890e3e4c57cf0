#include "batch_input.h"

#include <bit>
#include <string_view>
#include <utility>

#include "convert.h"
#include "errors.h"

namespace tallix::py {

// ---- Messages -------------------------------------------------------------------

namespace {

std::string place(const std::string* column, size_t index) {
  if (column) return "row " + std::to_string(index) + " of column " + *column;
  return "index " + std::to_string(index);
}

std::string shape_text(const std::vector<Py_ssize_t>& shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + (shape.size() == 1 ? ",)" : ")");
}

// str(o.dtype): 1 when o has a dtype, 0 when not (nothing set), -1 error.
int dtype_text(PyObject* o, std::string& out) {
  Ref dt{PyObject_GetAttrString(o, "dtype")};
  if (!dt) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  Ref text{PyObject_Str(dt.get())};
  if (!text) return -1;
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (!s) return -1;
  out.assign(s, static_cast<size_t>(n));
  return 1;
}

}  // namespace

bool refuse_kind(const std::string* column, const std::string& kind) {
  const std::string what = column ? "column " + *column + " (" + kind + ")" : kind;
  PyErr_Format(PyExc_TypeError, api::kNoFloatValue, what.c_str());
  return false;
}

bool refuse_null(const std::string* column, size_t index) {
  PyErr_Format(PyExc_TypeError, api::kNull, place(column, index).c_str());
  return false;
}

void BatchInput::report_changed() { PyErr_SetString(PyExc_TypeError, api::kBufferChanged); }

bool BatchInput::shape_error(const std::vector<Py_ssize_t>& shape) const {
  PyErr_Format(PyExc_TypeError, dims_ == kColumn ? api::kExpectedColumn : api::kExpectedTable,
               shape_text(shape).c_str());
  return false;
}

// ---- Exporters and formats --------------------------------------------------------

namespace {

// The type `module.attr`, once the module has been imported by anyone (no
// instance of the type can exist before that); nullptr before then. Found
// once and kept for the life of the process.
PyObject* type_of_imported(const char* module, const char* attr) {
  Ref name{PyUnicode_FromString(module)};
  Ref mod{name ? PyImport_GetModule(name.get()) : nullptr};
  if (!mod) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* t = PyObject_GetAttrString(mod.get(), attr);
  if (!t || !PyType_Check(t)) {
    PyErr_Clear();
    Py_XDECREF(t);
    return nullptr;
  }
  return t;
}

// array.array.
PyObject* array_type() {
  static PyObject* type = nullptr;
  if (!type) type = type_of_imported("array", "array");
  return type;
}

// numpy.dtype.
PyObject* numpy_dtype_type() {
  static PyObject* type = nullptr;
  if (!type) type = type_of_imported("numpy", "dtype");
  return type;
}

// 1 if dt is a numpy dtype, 0 if not, -1 error.
int is_numpy_dtype(PyObject* dt) {
  PyObject* type = numpy_dtype_type();
  return type ? PyObject_IsInstance(dt, type) : 0;
}

// What a buffer format holds.
struct Format {
  enum Kind { Number, Objects, NoFloat } kind = NoFloat;
  Elem elem = Elem::F64;
  bool swapped = false;
};

Format classify(const char* f, Py_ssize_t itemsize) {
  Format r;
  if (!f) f = "B";  // no format: unsigned bytes
  char order = '@';
  if (*f == '@' || *f == '=' || *f == '<' || *f == '>' || *f == '!') order = *f++;
  if (f[0] == '\0' || f[1] != '\0') return r;  // one item code, no count or struct
  constexpr bool native_little = std::endian::native == std::endian::little;
  const bool little = order == '<' || ((order == '@' || order == '=') && native_little);
  r.swapped = little != native_little && itemsize > 1;
  auto integer = [&](bool is_signed) {
    switch (itemsize) {
      case 1:
        r.elem = is_signed ? Elem::I8 : Elem::U8;
        break;
      case 2:
        r.elem = is_signed ? Elem::I16 : Elem::U16;
        break;
      case 4:
        r.elem = is_signed ? Elem::I32 : Elem::U32;
        break;
      case 8:
        r.elem = is_signed ? Elem::I64 : Elem::U64;
        break;
      default:
        return;
    }
    r.kind = Format::Number;
  };
  auto floating = [&](Elem e) {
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
      if (order == '@' && itemsize == sizeof(PyObject*)) r.kind = Format::Objects;
      break;
    default:
      break;
  }
  return r;
}

}  // namespace

bool trusted_exporter(PyObject* o) {
  if (PyMemoryView_Check(o)) return true;
  for (PyTypeObject* t = Py_TYPE(o);;) {
    if (!(PyType_GetFlags(t) & Py_TPFLAGS_HEAPTYPE)) return true;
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

namespace {

// How an object with __array__ is read: through __array__ when it declares a
// numpy dtype (a pandas Series or Index, xarray) or is a frame whose columns
// all have one numpy dtype; column by column when it is a frame (dtypes and
// items(), as pandas') of other columns; otherwise as any other object.
enum class Route { Array, Frame, Other, Error };

Route numpy_route(PyObject* o) {
  auto missing = [] {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  };
  if (Ref dt{PyObject_GetAttrString(o, "dtype")}) {
    const int numpy = is_numpy_dtype(dt.get());
    return numpy < 0 ? Route::Error : numpy ? Route::Array : Route::Other;
  }
  if (!missing()) return Route::Error;
  Ref dts{PyObject_GetAttrString(o, "dtypes")};
  if (!dts) return missing() ? Route::Other : Route::Error;
  if (!PyObject_HasAttrString(o, "items")) return Route::Other;
  Ref it{PyObject_GetIter(dts.get())};
  if (!it) return Route::Error;
  bool uniform = true;
  Ref first;
  while (Ref d{PyIter_Next(it.get())}) {
    const int numpy = is_numpy_dtype(d.get());
    if (numpy < 0) return Route::Error;
    if (!first) first = Ref{(Py_INCREF(d.get()), d.get())};
    const int same = PyObject_RichCompareBool(first.get(), d.get(), Py_EQ);
    if (same < 0) return Route::Error;
    uniform = uniform && numpy && same;
  }
  if (PyErr_Occurred()) return Route::Error;
  return uniform && first ? Route::Array : Route::Frame;
}

}  // namespace

// ---- Step 1 -----------------------------------------------------------------------

bool BatchInput::take(PyObject* o) { return take_any(o, true); }

bool BatchInput::take_any(PyObject* o, bool allow_array) {
  if (PyUnicode_Check(o)) {
    if (dims_ == kTable) return cannot_convert(o, api::kRowsType);
    PyErr_SetString(PyExc_TypeError, api::kStrIsNotASequence);
    return false;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) return dims_ == kColumn ? take_items(o) : take_rows(o);
  if (PyObject_CheckBuffer(o) && trusted_exporter(o)) {
    const int r = take_buffer(o);
    if (r != 0) return r > 0;
  }
  const bool has_array = allow_array && PyObject_HasAttrString(o, "__array__");
  if (has_array) {
    switch (numpy_route(o)) {
      case Route::Error:
        return false;
      case Route::Array:
        return take_array(o);
      case Route::Frame:
        return take_frame(o);
      case Route::Other:
        break;
    }
  }
  if (ArrowData::offered_by(o)) return take_arrow(o);
  if (has_array) return take_array(o);
  if (!PySequence_Check(o)) return cannot_convert(o, dims_ == kColumn ? api::kSequenceType : api::kRowsType);
  return dims_ == kColumn ? take_items(o) : take_rows(o);
}

bool BatchInput::take_array(PyObject* o) {
  Ref arr{PyObject_CallMethod(o, "__array__", nullptr)};
  if (!arr) return false;
  return take_any(arr.get(), false);
}

namespace {

// The first set element of a numpy mask (bool items) of the given shape and
// strides, as a flat index, or nothing.
std::optional<size_t> first_masked(const Py_buffer& m) {
  const char* base = static_cast<const char*>(m.buf);
  if (m.ndim == 0) return *base ? std::optional<size_t>(0) : std::nullopt;
  const Py_ssize_t rows = m.shape[0], cols = m.ndim == 2 ? m.shape[1] : 1;
  for (Py_ssize_t i = 0; i < rows; ++i)
    for (Py_ssize_t j = 0; j < cols; ++j) {
      const char* p = base + i * m.strides[0] + (m.ndim == 2 ? j * m.strides[1] : 0);
      if (*p) return static_cast<size_t>(i * cols + j);
    }
  return std::nullopt;
}

}  // namespace

int BatchInput::take_buffer(PyObject* o) {
  Py_buffer v;
  if (PyObject_GetBuffer(o, &v, PyBUF_RECORDS_RO) != 0) {
    if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_TypeError))
      return -1;
    PyErr_Clear();
    // An array that cannot export its dtype (datetime64): refused by name.
    std::string dt;
    const int has = dtype_text(o, dt);
    if (has != 0) return has < 0 ? -1 : (refuse_kind(label(), "dtype '" + dt + "'"), -1);
    return 0;
  }
  // Everything needed is copied out and the view released before anything
  // that may run Python code.
  const Format f = classify(v.format, v.itemsize);
  const std::string format = v.format ? v.format : "B";
  std::vector<Py_ssize_t> shape(v.shape, v.shape + v.ndim);
  PyBuffer_Release(&v);
  if (shape.size() != static_cast<size_t>(dims_)) return shape_error(shape), -1;
  if (f.kind == Format::NoFloat) {
    std::string dt;
    const int has = dtype_text(o, dt);
    if (has < 0) return -1;
    return refuse_kind(label(), has ? "dtype '" + dt + "'" : "buffer format '" + format + "'"), -1;
  }
  if (f.kind == Format::Objects) return take_objects(o, shape) ? 1 : -1;
  // A numpy masked array: its masked values are nulls.
  if (PyType_GetFlags(Py_TYPE(o)) & Py_TPFLAGS_HEAPTYPE) {
    Ref mask{PyObject_GetAttrString(o, "mask")};
    if (!mask) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
      PyErr_Clear();
    } else if (PyObject_CheckBuffer(mask.get()) && trusted_exporter(mask.get())) {
      Py_buffer m;
      if (PyObject_GetBuffer(mask.get(), &m, PyBUF_RECORDS_RO) != 0) return -1;
      std::optional<size_t> at;
      if (m.itemsize == 1 && (m.ndim == 0 || m.ndim == dims_)) at = first_masked(m);
      PyBuffer_Release(&m);
      const size_t n = shape.empty() ? 0 : static_cast<size_t>(shape[0]);
      if (at && n > 0) {
        if (dims_ == kColumn) return refuse_null(label(), *at), -1;
        const size_t width = static_cast<size_t>(shape[1]);
        if (width > 0) {
          const std::string col = std::to_string(*at % width);
          return refuse_null(&col, *at / width), -1;
        }
      }
    }
  }
  kind_ = Kind::Buffer;
  exporter_ = Ref{(Py_INCREF(o), o)};
  elem_ = f.elem;
  swapped_ = f.swapped;
  return 1;
}

namespace {

// pandas' missing-value markers NA and NaT (whose float() fails).
bool is_pandas_missing(PyObject* item) {
  PyTypeObject* t = Py_TYPE(item);
  Ref name{PyType_GetName(t)};
  Ref module{PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__")};
  if (!name || !module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t n;
  const char* m = PyUnicode_AsUTF8AndSize(module.get(), &n);
  if (!m) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(m, static_cast<size_t>(n)).starts_with("pandas") &&
         (PyUnicode_CompareWithASCIIString(name.get(), "NAType") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "NaTType") == 0);
}

}  // namespace

// An object array's item: its float value; a null (None, pandas' NA and
// NaT) or an item that does not convert is refused naming its place.
bool BatchInput::take_object_item(PyObject* item, size_t row, size_t col) {
  if (PyFloat_Check(item)) {
    owned_.push_back(PyFloat_AsDouble(item));
    return true;
  }
  const double d = PyFloat_AsDouble(item);
  if (!(d == -1.0 && PyErr_Occurred())) {
    owned_.push_back(d);
    return true;
  }
  const std::string column = std::to_string(col);
  const std::string* where = dims_ == kTable ? &column : label();
  if (item == Py_None || is_pandas_missing(item)) {
    PyErr_Clear();
    return refuse_null(where, row);
  }
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return false;
  Ref cause = fetch_error();
  Ref text{PyObject_Str(cause.get())};
  Py_ssize_t n;
  const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
  Ref msg{s ? PyUnicode_FromFormat(api::kObjectItem, place(where, row).c_str(), s) : nullptr};
  if (!msg) return false;
  return raise_caused(PyExc_TypeError, msg.get(), std::move(cause));
}

bool BatchInput::take_objects(PyObject* o, const std::vector<Py_ssize_t>& shape) {
  kind_ = Kind::Owned;
  rows_ = static_cast<size_t>(shape[0]);
  width_ = dims_ == kTable ? static_cast<size_t>(shape[1]) : 1;
  owned_.reserve(rows_ * width_);
  Ref it{PyObject_GetIter(o)};
  if (!it) return false;
  size_t i = 0;
  while (Ref item{PyIter_Next(it.get())}) {
    if (PyErr_CheckSignals() != 0) return false;
    if (dims_ == kColumn) {
      if (!take_object_item(item.get(), i, 0)) return false;
    } else {
      Ref row_it{PyObject_GetIter(item.get())};
      if (!row_it) return false;
      size_t j = 0;
      while (Ref x{PyIter_Next(row_it.get())}) {
        if (!take_object_item(x.get(), i, j)) return false;
        ++j;
      }
      if (PyErr_Occurred()) return false;
      if (j != width_) return BatchInput::report_changed(), false;
    }
    ++i;
  }
  if (PyErr_Occurred()) return false;
  if (i != rows_) return BatchInput::report_changed(), false;
  return true;
}

// The sequence rule: items converted as float in iteration order. Exact
// floats and ints convert without running Python code; after any other item
// (whose __float__ may shrink or grow a list, as list iteration allows) a
// list's size is read again.
bool BatchInput::take_items(PyObject* o) {
  kind_ = Kind::Owned;
  width_ = 1;
  if (PyList_Check(o)) {
    Py_ssize_t n = PyList_Size(o);
    owned_.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!no_signal_at(static_cast<size_t>(i))) return false;
      PyObject* item = PyList_GetItem(o, i);  // borrowed
      if (!item) return false;
      if (PyFloat_CheckExact(item)) {
        owned_.push_back(PyFloat_AsDouble(item));
        continue;
      }
      Ref hold{(Py_INCREF(item), item)};  // __float__ may drop the list's reference
      double d;
      if (!convert(item, d)) return false;
      owned_.push_back(d);
      n = PyList_Size(o);
    }
  } else if (PyTuple_Check(o)) {
    const Py_ssize_t n = PyTuple_Size(o);
    owned_.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      double d;
      if (!no_signal_at(static_cast<size_t>(i))) return false;
      if (!convert(PyTuple_GetItem(o, i), d)) return false;  // borrowed; the tuple holds it
      owned_.push_back(d);
    }
  } else {
    Ref it{PyObject_GetIter(o)};
    if (!it) return false;
    while (Ref item{PyIter_Next(it.get())}) {
      double d;
      if (!no_signal_at(owned_.size())) return false;
      if (!convert(item.get(), d)) return false;
      owned_.push_back(d);
    }
    if (PyErr_Occurred()) return false;
  }
  rows_ = owned_.size();
  return true;
}

// One row of a sequence of rows, converted as a column of its own and copied
// (its buffer, if any, is read and released at once: no Python code runs in
// between). A row whose length differs from the first one's ends the table.
bool BatchInput::take_row(PyObject* row, bool& stop) {
  if (PyErr_CheckSignals() != 0) return false;  // a long table: Ctrl-C between its rows
  BatchInput in(kColumn);
  if (!in.take(row)) return false;
  {
    Views views;
    if (!in.open(views)) {
      views.release();
      return report_changed(), false;
    }
    const Column& c = in.column();
    if (rows_ == 0) {
      width_ = c.size();
    } else if (c.size() != width_) {
      ragged_ = Table::Ragged{rows_, c.size()};
      stop = true;
      return true;
    }
    const size_t at = owned_.size();
    owned_.resize(at + c.size());
    size_t k = at;
    for (const Chunk& ch : c.chunks()) {
      read_chunk(ch, 0, ch.n, owned_.data() + k);
      k += ch.n;
    }
  }
  ++rows_;
  return true;
}

// Rows of a list are read again after every row: converting a row may run
// Python code that changes the list, exactly as iterating it would see.
bool BatchInput::take_rows(PyObject* o) {
  kind_ = Kind::Owned;
  bool stop = false;
  if (PyList_Check(o)) {
    for (Py_ssize_t i = 0; !stop && i < PyList_Size(o); ++i) {
      PyObject* row = PyList_GetItem(o, i);  // borrowed
      if (!row) return false;
      Ref hold{(Py_INCREF(row), row)};
      if (!take_row(row, stop)) return false;
    }
    return true;
  }
  if (PyTuple_Check(o)) {
    const Py_ssize_t n = PyTuple_Size(o);
    for (Py_ssize_t i = 0; !stop && i < n; ++i)
      if (!take_row(PyTuple_GetItem(o, i), stop)) return false;
    return true;
  }
  Ref it{PyObject_GetIter(o)};
  if (!it) return false;
  while (!stop) {
    Ref row{PyIter_Next(it.get())};
    if (!row) break;
    if (!take_row(row.get(), stop)) return false;
  }
  return !PyErr_Occurred();
}

// A frame (pandas-like: dtypes, items() and __array__) whose columns are not
// all of one numpy dtype: each column on its own, as a labelled column.
bool BatchInput::take_frame(PyObject* o) {
  const Py_ssize_t n = PyObject_Size(o);
  if (n < 0) return false;
  Ref items{PyObject_CallMethod(o, "items", nullptr)};
  if (!items) return false;
  Ref it{PyObject_GetIter(items.get())};
  if (!it) return false;
  std::vector<BatchInput> parts;
  while (Ref pair{PyIter_Next(it.get())}) {
    if (!PyTuple_Check(pair.get()) || PyTuple_Size(pair.get()) != 2)
      return cannot_convert(o, dims_ == kColumn ? api::kSequenceType : api::kRowsType);
    Ref label{PyObject_Repr(PyTuple_GetItem(pair.get(), 0))};
    if (!label) return false;
    Py_ssize_t len;
    const char* s = PyUnicode_AsUTF8AndSize(label.get(), &len);
    if (!s) return false;
    parts.emplace_back(kColumn, std::string(s, static_cast<size_t>(len)));
    if (dims_ == kColumn) continue;  // only counted, for the message
    if (!parts.back().take(PyTuple_GetItem(pair.get(), 1))) return false;
  }
  if (PyErr_Occurred()) return false;
  if (dims_ == kColumn) return shape_error({n, static_cast<Py_ssize_t>(parts.size())});
  kind_ = Kind::Frame;
  rows_ = static_cast<size_t>(n);
  parts_ = std::move(parts);
  return true;
}

bool BatchInput::take_arrow(PyObject* o) {
  if (!arrow_.import(o)) return false;
  const Py_ssize_t rows = static_cast<Py_ssize_t>(arrow_.rows());
  if (dims_ == kColumn && arrow_.is_table()) return shape_error({rows, static_cast<Py_ssize_t>(arrow_.width())});
  if (dims_ == kTable && !arrow_.is_table()) return shape_error({rows});
  if (!arrow_.columns(arrow_columns_, label())) return false;
  kind_ = Kind::Arrow;
  return true;
}

// ---- Step 2 -----------------------------------------------------------------------

bool BatchInput::open(Views& views) {
  switch (kind_) {
    case Kind::None:
      return false;
    case Kind::Owned:
      if (dims_ == kColumn) {
        column_ = Column(owned_);
      } else {
        table_ = Table::of_rows(owned_.data(), rows_, width_);
        table_.ragged = ragged_;
      }
      return true;
    case Kind::Buffer: {
      const Py_buffer* v = views.take(exporter_.get());
      if (!v) {
        PyErr_Clear();
        return false;
      }
      const Format f = classify(v->format, v->itemsize);
      if (f.kind != Format::Number || f.elem != elem_ || f.swapped != swapped_ || v->ndim != dims_) return false;
      const char* buf = static_cast<const char*>(v->buf);
      if (dims_ == kColumn) {
        column_.append(Chunk{buf, v->strides[0], static_cast<size_t>(v->shape[0]), elem_, swapped_, 0});
        return true;
      }
      table_.n = static_cast<size_t>(v->shape[0]);
      table_.width = static_cast<size_t>(v->shape[1]);
      table_.columns.resize(table_.width);
      for (size_t k = 0; k < table_.width; ++k)
        table_.columns[k].append(Chunk{buf + static_cast<Py_ssize_t>(k) * v->strides[1], v->strides[0], table_.n,
                                       elem_, swapped_, 0});
      return true;
    }
    case Kind::Arrow:
      if (dims_ == kColumn) {
        column_ = arrow_columns_[0];
      } else {
        table_.n = arrow_.rows();
        table_.width = arrow_columns_.size();
        table_.columns = arrow_columns_;
      }
      return true;
    case Kind::Frame:
      table_.n = rows_;
      table_.width = parts_.size();
      table_.columns.reserve(parts_.size());
      for (BatchInput& p : parts_) {
        if (!p.open(views) || p.column().size() != rows_) return false;
        table_.columns.push_back(p.column());
      }
      return true;
  }
  return false;
}

}  // namespace tallix::py
