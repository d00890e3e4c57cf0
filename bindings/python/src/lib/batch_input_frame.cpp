/*
 * Decides how an array-like object is read, and reads frames of mixed columns. array_like() judges
 * by the declared dtypes alone, without touching values. FrameReader::take() walks items() and
 * converts each column as a part of its own; open() then opens the parts in that order and
 * requires each to have the row count that take() got from len().
 */
#include "batch_input_frame.h"

#include <string>
#include <utility>

#include "batch_input_refusals.h"

namespace tallix::py {

namespace {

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

}  // namespace

ArrayLike array_like(PyObject* o) {
  auto missing = [] {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  };
  // A dtype attribute settles the answer without a look at dtypes: a pandas Series of a nullable
  // dtype has one that is not numpy's, and gives kOther.
  if (Ref dt{PyObject_GetAttrString(o, "dtype")}) {
    const int numpy = is_numpy_dtype(dt.get());
    return numpy < 0 ? ArrayLike::kError : numpy ? ArrayLike::kArray : ArrayLike::kOther;
  }
  if (!missing()) return ArrayLike::kError;
  Ref dts{PyObject_GetAttrString(o, "dtypes")};
  if (!dts) return missing() ? ArrayLike::kOther : ArrayLike::kError;
  if (!PyObject_HasAttrString(o, "items")) return ArrayLike::kOther;
  Ref it{PyObject_GetIter(dts.get())};
  if (!it) return ArrayLike::kError;
  bool uniform = true;
  Ref first;
  while (Ref d{PyIter_Next(it.get())}) {
    const int numpy = is_numpy_dtype(d.get());
    if (numpy < 0) return ArrayLike::kError;
    if (!first) first = Ref{(Py_INCREF(d.get()), d.get())};
    // Comparing with the first dtype is enough: int64, int64, float64 turns uniform false at the
    // third, and it stays false.
    const int same = PyObject_RichCompareBool(first.get(), d.get(), Py_EQ);
    if (same < 0) return ArrayLike::kError;
    uniform = uniform && numpy && same;
  }
  // PyIter_Next returns null both at the end and on an error; only the pending exception tells
  // them apart.
  if (PyErr_Occurred()) return ArrayLike::kError;
  // A frame without columns leaves first null and so goes to the frame reader.
  return uniform && first ? ArrayLike::kArray : ArrayLike::kFrame;
}

// Each column on its own, as a labelled column. A frame given where one
// column is expected is refused naming its shape (its columns only counted).
bool FrameReader::take(PyObject* o, const Want& want, const Nested& nested) {
  const Py_ssize_t n = PyObject_Size(o);
  if (n < 0) return false;
  Ref items{PyObject_CallMethod(o, "items", nullptr)};
  if (!items) return false;
  Ref it{PyObject_GetIter(items.get())};
  if (!it) return false;
  std::vector<std::unique_ptr<ColumnPart>> parts;
  while (Ref pair{PyIter_Next(it.get())}) {
    if (!PyTuple_Check(pair.get()) || PyTuple_Size(pair.get()) != 2) return refuse_type(o, want.dims);
    // repr() keeps the labels 1 and '1' apart in messages.
    Ref label{PyObject_Repr(PyTuple_GetItem(pair.get(), 0))};
    if (!label) return false;
    Py_ssize_t len;
    const char* s = PyUnicode_AsUTF8AndSize(label.get(), &len);
    if (!s) return false;
    parts.push_back(nested.column(std::string(s, static_cast<size_t>(len))));
    if (want.dims == kColumn) continue;  // only counted, for the message
    if (!parts.back()->take(PyTuple_GetItem(pair.get(), 1))) return false;
  }
  if (PyErr_Occurred()) return false;
  if (want.dims == kColumn) return refuse_shape(want.dims, {n, static_cast<Py_ssize_t>(parts.size())});
  rows_ = static_cast<size_t>(n);
  parts_ = std::move(parts);
  return true;
}

bool FrameReader::open(Views& views, const Want&, Batch& out) {
  Table& t = out.table;
  t.n = rows_;
  t.width = parts_.size();
  t.columns.reserve(parts_.size());
  for (const auto& p : parts_) {
    // A part of another length would leave the table with columns shorter or longer than t.n.
    if (!p->open(views) || p->column().size() != rows_) return false;
    t.columns.push_back(p->column());
  }
  return true;
}

}  // namespace tallix::py
