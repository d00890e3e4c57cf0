// The one-shot reductions (reduce.h).
//
// A call runs the steps of every method (dispatch.h), in its own way:
//   1. parse the arguments (args.h: optional and keyword-only parameters);
//   2. convert the options (axis, ddof, skipna, dim), then take the input:
//      every piece of Python code that reading it needs (__array__, a
//      frame's columns, a masked array's parts, an Arrow export) runs here,
//      and each part is kept as the object whose buffer will be read;
//   3. take the buffer views (views.h) and lay the input out as slices: one
//      column of values (columns.h) per element of the result, with its
//      mask when it has one;
//   4. reduce every slice into the state of SumF64 (sum, mean) or
//      MomentsF64 (var, std) and read it out: long work, without the
//      interpreter lock (work.h), a single slice split across the worker
//      threads (declare.h: add_pieces), many slices walked side by side, so
//      that a row-major array is read row after row however it is reduced;
//   5. release the views and build the result: a float, or an array of the
//      input's library (numpy for numpy, pandas and xarray input, a Series
//      for a frame, a DataArray for a DataArray), else a list.
//
// Values are read as extend() reads them. With skipna, nulls (a pandas
// mask's NAs, an Arrow validity bitmap's cleared bits) and NaN values are
// left out of the slice before it reaches the state; without it NaN is a
// value like any other and a null is refused as extend() refuses it.
#include "reduce.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "arrow.h"
#include "batch_input.h"
#include "batch_input_masked.h"
#include "classes.h"
#include "convert.h"
#include "declare.h"
#include "engine/columnwise.h"
#include "engine/pool.h"
#include "engine/split.h"
#include "states/fast.h"
#include "states/moments.h"
#include "views.h"

namespace tallix::py {

namespace {

using api::Block;

enum class Kind { Sum, Mean, Var, Std };

struct Options {
  Kind kind = Kind::Sum;
  bool ddof1 = false;  // var and std: divisor n - 1
  bool skipna = false;
};

// ---- Options --------------------------------------------------------------------

// An integer option (axis, ddof): 1, or 0 with TypeError set.
bool as_index(PyObject* o, Py_ssize_t& out) {
  Ref i{PyNumber_Index(o)};  // the interpreter's TypeError for a non-integer
  if (!i) return false;
  out = PyLong_AsSsize_t(i.get());
  return !(out == -1 && PyErr_Occurred());
}

// The axes: None (absent), one int or a tuple of ints, as given (checked
// against the number of dimensions later).
struct Axes {
  bool given = false;   // the argument was passed
  bool all = true;      // None: every axis
  std::vector<Py_ssize_t> list;
};

bool take_axes(PyObject* o, Axes& out) {
  if (!o) return true;
  out.given = true;
  if (o == Py_None) return true;
  out.all = false;
  if (PyTuple_Check(o)) {
    for (Py_ssize_t i = 0; i < PyTuple_Size(o); ++i) {
      Py_ssize_t a;
      if (!as_index(PyTuple_GetItem(o, i), a)) return false;
      out.list.push_back(a);
    }
    return true;
  }
  Py_ssize_t a;
  if (!as_index(o, a)) return false;
  out.list.push_back(a);
  return true;
}

// Which of `ndim` dimensions are reduced.
bool reduced_dims(const Axes& axes, size_t ndim, std::vector<bool>& out) {
  out.assign(ndim, axes.all);
  if (axes.all) return true;
  for (Py_ssize_t a : axes.list) {
    const auto n = static_cast<Py_ssize_t>(ndim);
    if (a < -n || a >= n) {
      PyErr_Format(PyExc_ValueError, api::kAxisOutOfBounds, a, n);
      return false;
    }
    const size_t k = static_cast<size_t>(a < 0 ? a + n : a);
    if (out[k]) {
      PyErr_SetString(PyExc_ValueError, api::kDuplicateAxis);
      return false;
    }
    out[k] = true;
  }
  return true;
}

// ---- States, blocks and readouts ------------------------------------------------

void add_block(ExactAcc& s, Block b, StopCheck& stop) {
  if (add_slice(s, b, stop) == BatchOutcome::kCancelled) throw api::Interrupted{};
}
void add_block(Moments& s, Block b, StopCheck& stop) {
  if (add_slice(s, b, stop) == BatchOutcome::kCancelled) throw api::Interrupted{};
}

Stat<double> readout(const ExactAcc& a, const Options& o) {
  if (o.kind == Kind::Sum) return value_f64(a);
  Moments m;
  m.sum_x = a;  // the mean reads the sum of the values only
  return mean(m);
}

Stat<double> readout(const Moments& m, const Options& o) {
  if (o.kind == Kind::Var) return o.ddof1 ? sample_variance(m) : variance(m);
  if (!o.ddof1) return stddev(m);
  Stat<double> v = sample_variance(m);
  if (!v) return v;
  return std::sqrt(*v);  // the correctly rounded root of the rounded variance
}

// Takes n zeros back out of a state's counts (n of the values it counted
// were zeros standing for skipped values).
void drop_count(ExactAcc& s, uint64_t n) { s.count -= n; }
void drop_count(Moments& s, uint64_t n) {
  s.sum_x.count -= n;
  s.sum_xx.acc.count -= 2 * n;
}

// A slice: the values of one element of the result, and what says which
// of them are missing (skipna only).
struct Slice {
  const Column* values = nullptr;
  const Column* mask = nullptr;  // or none
  double na = 1.0;               // the mask value of a missing value
};

// Space for the kept values of a block, per thread.
double* kept_space(size_t m) {
  thread_local std::unique_ptr<double[]> space;
  thread_local size_t have = 0;
  if (have < m) {
    space.reset(new double[m]);
    have = m;
  }
  return space.get();
}

// Adds the values [r.begin, r.end) of the slices to their states, the
// slices walked side by side (a block of each in turn).
template <class S>
void add_slices(std::span<const Slice> slices, std::span<S> states, bool skipna, Walker::Range r, StopCheck& stop) {
  const size_t g = slices.size();
  if (g == 0 || r.end <= r.begin) return;
  // A slice's mask of bytes in one piece (pandas') is read in place, by
  // position; other masks are walked with the values.
  std::vector<const uint8_t*> bytes(g, nullptr);
  std::vector<const Column*> cols;
  cols.reserve(2 * g);
  for (const Slice& s : slices) cols.push_back(s.values);
  if (skipna)
    for (size_t j = 0; j < g; ++j) {
      const Column* mask = slices[j].mask;
      if (!mask) continue;
      const auto chunks = mask->chunks();
      if (chunks.size() == 1 && chunks[0].elem == Elem::Bool && chunks[0].stride == 1 && slices[j].na == 1.0)
        bytes[j] = static_cast<const uint8_t*>(chunks[0].base);
      else
        cols.push_back(mask);
    }
  // Converted blocks of all the columns together stay within about 512 KiB.
  const size_t converted = std::clamp<size_t>((size_t{1} << 16) / cols.size(), 64, Walker::kBlock);
  // Skipping writes each block anew: blocks that stay in the second-level
  // cache, long enough for the engine to settle on its route.
  Walker w(cols, r, skipna ? 4 * Walker::kBlock : SIZE_MAX, converted);
  size_t at = r.begin;
  while (const size_t m = w.next()) {
    size_t at_mask = g;
    for (size_t j = 0; j < g; ++j) {
      const double* x = w.block(j);
      if (!skipna) {
        add_block(states[j], Block(x, m), stop);
        continue;
      }
      double* out = kept_space(m);
      // The skipped values as zeros (columnwise.h), their count given back.
      size_t skipped;
      if (bytes[j]) {
        skipped = zero_missing(x, bytes[j] + at, m, out);
      } else {
        const double* mask = slices[j].mask ? w.block(at_mask++) : nullptr;
        skipped = zero_skipped(x, mask, slices[j].na, m, out);
      }
      add_block(states[j], Block(skipped ? out : x, m), stop);
      drop_count(states[j], skipped);
    }
    at += m;
    if (stop.after(m * g)) throw api::Interrupted{};
  }
}

// One slice into one state, split across the worker threads when long.
template <class S>
void add_slice_pieces(S& s, const Slice& slice, bool skipna) {
  const Slice one[] = {slice};
  api::add_pieces(s, slice.values->size(), Plan{}, [&](S& part, Walker::Range r, StopCheck& stop) {
    add_slices<S>(one, std::span<S>(&part, 1), skipna, r, stop);  // Interrupted when it asks
  });
}

// The result of a reduction: one value per slice, and the first slice
// whose statistic has no value. Slices are put by index, each by one thread.
struct Results {
  std::vector<double> values;
  std::vector<int8_t> errors;  // -1, or the StatError of the slice
  size_t failed_at = SIZE_MAX;
  StatError error = StatError::Empty;

  void resize(size_t n) {
    values.assign(n, 0.0);
    errors.assign(n, -1);
  }
  void put(size_t i, Stat<double> v) {
    if (v)
      values[i] = *v;
    else
      errors[i] = static_cast<int8_t>(v.error());
  }
  // Finds the first failure, once every slice is in.
  void settle() {
    for (size_t i = 0; i < errors.size(); ++i)
      if (errors[i] >= 0) {
        failed_at = i;
        error = static_cast<StatError>(errors[i]);
        return;
      }
  }
};

// work(group, stop) for every group < groups, as long work of `units`
// units: the groups shared out among the worker threads when the work is
// large (split.h), stopped at once when the caller's StopCheck asks, the
// first failure rethrown.
template <class Work>
void for_groups(size_t groups, size_t units, Work&& work) {
  api::long_work(units, [&](StopCheck& stop) {
    const unsigned workers = static_cast<unsigned>(std::min<size_t>(threads_for(units), groups));
    if (workers <= 1) {
      for (size_t g = 0; g < groups; ++g) work(g, stop);
      return;
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> quit{false};
    bool stopped = false;  // the calling thread's only
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto task = [&](unsigned k) noexcept {
      try {
        StopCheck mine(quit);
        for (;;) {
          if (quit.load(std::memory_order_relaxed)) return;
          const size_t g = next.fetch_add(1, std::memory_order_relaxed);
          if (g >= groups) return;
          work(g, k == 0 ? stop : mine);
          if (k == 0 && stop.requested()) {
            stopped = true;
            quit.store(true, std::memory_order_relaxed);
          }
        }
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        quit.store(true, std::memory_order_relaxed);
      }
    };
    auto waiting = [&]() noexcept {
      if (!stopped && stop.requested()) {
        stopped = true;
        quit.store(true, std::memory_order_relaxed);
      }
    };
    pool::run(workers, task, waiting);
    if (stopped) throw api::Interrupted{};
    if (failure) std::rethrow_exception(failure);
  });
}

// ---- Array layouts --------------------------------------------------------------

// An array of any number of dimensions in a buffer.
struct NdArray {
  const char* base = nullptr;
  Elem elem = Elem::F64;
  bool swapped = false;
  std::vector<size_t> shape;
  std::vector<ptrdiff_t> strides;
};

// The slices of an array reduced over some of its dimensions: per element
// of the result (the kept dimensions in C order) a column of chunks along
// the reduced dimension of smallest stride, one per position in the other
// reduced dimensions (dimensions that lie one inside the other in memory
// merged first).
class NdSlices {
 public:
  NdSlices(const NdArray& a, const std::vector<bool>& reduced) : a_(a) {
    std::vector<size_t> r;
    for (size_t d = 0; d < a.shape.size(); ++d) {
      if (reduced[d]) {
        r.push_back(d);
      } else {
        kept_shape_.push_back(a.shape[d]);
        kept_strides_.push_back(a.strides[d]);
      }
    }
    std::sort(r.begin(), r.end(), [&](size_t x, size_t y) { return std::abs(a.strides[x]) > std::abs(a.strides[y]); });
    for (size_t d : r) {
      if (!red_shape_.empty() && red_strides_.back() == static_cast<ptrdiff_t>(a.shape[d]) * a.strides[d]) {
        red_shape_.back() *= a.shape[d];
        red_strides_.back() = a.strides[d];
      } else {
        red_shape_.push_back(a.shape[d]);
        red_strides_.push_back(a.strides[d]);
      }
    }
    outputs_ = 1;
    for (size_t n : kept_shape_) outputs_ *= n;
    length_ = 1;
    for (size_t n : red_shape_) length_ *= n;
  }

  bool native_f64() const {
    return a_.elem == Elem::F64 && !a_.swapped && length_ > 0 &&
           reinterpret_cast<uintptr_t>(a_.base) % alignof(double) == 0;
  }

  // The layout of a row-major binary64 matrix: `width` results laid end to
  // end (the kept dimensions, one inside the other, contiguous), each the
  // sum over `rows` rows `row_stride` bytes apart (one reduced dimension).
  struct Matrix {
    const char* base;
    ptrdiff_t row_stride;
    size_t rows, width;
  };
  std::optional<Matrix> as_matrix() const {
    if (!native_f64() || red_shape_.size() != 1 || outputs_ < 2) return std::nullopt;
    for (size_t d = 0; d < kept_shape_.size(); ++d) {
      ptrdiff_t inner = sizeof(double);
      for (size_t k = d + 1; k < kept_shape_.size(); ++k) inner *= static_cast<ptrdiff_t>(kept_shape_[k]);
      if (kept_shape_[d] > 1 && kept_strides_[d] != inner) return std::nullopt;
    }
    return Matrix{a_.base, red_strides_[0], red_shape_[0], outputs_};
  }
  // Whether each slice is one run of binary64 values laid end to end.
  bool runs() const {
    return native_f64() && red_shape_.size() == 1 && red_strides_[0] == static_cast<ptrdiff_t>(sizeof(double));
  }
  // The first value of result element i (runs()).
  const double* run(size_t i) const {
    const char* base = a_.base;
    for (size_t d = kept_shape_.size(); d-- > 0;) {
      base += static_cast<ptrdiff_t>(i % kept_shape_[d]) * kept_strides_[d];
      i /= kept_shape_[d];
    }
    return reinterpret_cast<const double*>(base);
  }

  size_t outputs() const { return outputs_; }
  size_t length() const { return length_; }
  const std::vector<size_t>& kept_shape() const { return kept_shape_; }

  // The column of result element i.
  Column column(size_t i) const {
    const char* base = a_.base;
    for (size_t d = kept_shape_.size(); d-- > 0;) {
      base += static_cast<ptrdiff_t>(i % kept_shape_[d]) * kept_strides_[d];
      i /= kept_shape_[d];
    }
    Column col;
    if (length_ == 0) return col;
    if (red_shape_.empty()) {
      col.append(Chunk{base, 0, 1, a_.elem, a_.swapped, 0});
      return col;
    }
    const size_t outer = red_shape_.size() - 1;
    std::vector<size_t> at(outer, 0);
    for (;;) {
      const char* p = base;
      for (size_t d = 0; d < outer; ++d) p += static_cast<ptrdiff_t>(at[d]) * red_strides_[d];
      col.append(Chunk{p, red_strides_[outer], red_shape_[outer], a_.elem, a_.swapped, 0});
      size_t d = outer;
      while (d > 0 && ++at[d - 1] == red_shape_[d - 1]) at[--d] = 0;
      if (d == 0) break;
    }
    return col;
  }

 private:
  const NdArray& a_;
  std::vector<size_t> kept_shape_, red_shape_;
  std::vector<ptrdiff_t> kept_strides_, red_strides_;
  size_t outputs_ = 1, length_ = 1;
};

// Slices reduced together: enough to read a row-major array row after row.
constexpr size_t kSideBySide = 64;

// Reduces every slice that make(i) gives (i < n, slices of equal length),
// kSideBySide at a time, as long work.
template <class S, class Make>
Results reduce_many(size_t n, size_t length, const Options& o, Make&& make) {
  Results res;
  res.resize(n);
  if (n == 1) {
    std::vector<Column> keep;
    const Slice s = make(0, keep);
    S state{};
    add_slice_pieces(state, s, o.skipna);
    res.put(0, readout(state, o));
    res.settle();
    return res;
  }
  const size_t units = n > SIZE_MAX / std::max<size_t>(length, 1) ? SIZE_MAX : n * std::max<size_t>(length, 1);
  const size_t groups = (n + kSideBySide - 1) / kSideBySide;
  for_groups(groups, units, [&](size_t group, StopCheck& stop) {
    const size_t first = group * kSideBySide;
    const size_t g = std::min(kSideBySide, n - first);
    std::vector<Column> keep;
    keep.reserve(2 * g);  // the slices point into it
    std::vector<Slice> slices;
    for (size_t j = 0; j < g; ++j) slices.push_back(make(first + j, keep));
    std::vector<S> states(g);
    add_slices<S>(slices, states, o.skipna, Walker::Range{0, length}, stop);
    for (size_t j = 0; j < g; ++j) res.put(first + j, readout(states[j], o));
  });
  res.settle();
  return res;
}

// ---- Inputs -----------------------------------------------------------------------

// The module of an object's type starts with `prefix` ("pandas", "xarray").
bool from_module(PyObject* o, std::string_view prefix) {
  Ref module{PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__")};
  const char* m = module && PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8AndSize(module.get(), nullptr) : nullptr;
  if (!m) {
    PyErr_Clear();
    return false;
  }
  std::string_view v(m);
  return v.starts_with(prefix) && (v.size() == prefix.size() || v[prefix.size()] == '.');
}

bool type_named(PyObject* o, const char* name) {
  Ref n{PyType_GetName(Py_TYPE(o))};
  if (!n) return PyErr_Clear(), false;
  return PyUnicode_CompareWithASCIIString(n.get(), name) == 0;
}

// Whether o declares a numpy dtype: 1, 0, -1 error.
int numpy_dtype_of(PyObject* o) {
  Ref dt{PyObject_GetAttrString(o, "dtype")};
  if (!dt) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  Ref name{PyUnicode_FromString("numpy")};
  Ref np{name ? PyImport_GetModule(name.get()) : nullptr};
  if (!np) return PyErr_Clear(), 0;
  Ref dtype{PyObject_GetAttrString(np.get(), "dtype")};
  if (!dtype) return PyErr_Clear(), 0;
  return PyObject_IsInstance(dt.get(), dtype.get());
}

// A buffer of numbers read in place: its exporter and element type (its
// shape and strides come with the view).
struct BufferPart {
  Ref exporter;
  Elem elem = Elem::F64;
  bool swapped = false;
};

// A numpy masked array (an array subclass with a mask): read as extend()
// reads it, its masked values nulls.
bool is_masked_array(PyObject* o) {
  return PyObject_CheckBuffer(o) && (PyType_GetFlags(Py_TYPE(o)) & Py_TPFLAGS_HEAPTYPE) &&
         PyObject_HasAttrString(o, "mask");
}

// 1: o exports a buffer of numbers (any dimensions) that is read in place;
// 0: not (nothing set); -1 error.
int take_buffer(PyObject* o, BufferPart& out) {
  if (!PyObject_CheckBuffer(o) || !trusted_exporter(o) || is_masked_array(o)) return 0;
  Py_buffer v;
  if (PyObject_GetBuffer(o, &v, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return 0;
  }
  auto f = number_format(v.format, v.itemsize);
  PyBuffer_Release(&v);
  if (!f) return 0;
  out.exporter = Ref{(Py_INCREF(o), o)};
  out.elem = f->elem;
  out.swapped = f->swapped;
  return 1;
}

// One column of a frame, or a one-dimensional input: its values and, for a
// masked or Arrow column, its mask.
struct ColumnPart {
  std::string label;  // repr of a frame column's label
  BufferPart buffer;  // a numpy array (1-D), or
  MaskedParts masked;  // a pandas masked array, or
  std::unique_ptr<ArrowData> arrow;  // Arrow data, or
  std::unique_ptr<BatchInput> batch;  // anything else extend() takes
  // After open():
  Column values;
  Column mask;
  bool has_mask = false;
  double na = 1.0;

  bool take(PyObject* o, bool skipna) {
    if (PyList_Check(o) || PyTuple_Check(o) || is_masked_array(o)) return take_batch(o);
    if (const int r = take_buffer(o, buffer); r != 0) return r > 0 && buffer_is_1d();
    if (const int r = masked_parts(o, masked); r != 0) {
      if (r < 0) return false;
      if (!skipna) {
        bool failed = false;
        if (auto at = first_set(masked.mask.get(), failed)) return refuse_null(lbl(), *at);
        if (failed) return false;
      }
      return true;
    }
    const int numpy = PyObject_HasAttrString(o, "__array__") ? numpy_dtype_of(o) : 0;
    if (numpy < 0) return false;
    if (numpy) {
      Ref arr{PyObject_CallMethod(o, "__array__", nullptr)};
      if (!arr) return false;
      if (const int r = take_buffer(arr.get(), buffer); r != 0) return r > 0 && buffer_is_1d();
      return take_batch(arr.get());
    }
    if (ArrowData::offered_by(o)) {
      arrow = std::make_unique<ArrowData>();
      if (!arrow->import(o)) return false;
      if (arrow->is_table()) {
        PyErr_Format(PyExc_TypeError, api::kExpectedColumn, "(n, k)");
        return false;
      }
      std::vector<Column> cols, valid;
      if (!arrow->columns(cols, lbl(), skipna ? &valid : nullptr)) return false;
      values = std::move(cols[0]);
      if (skipna) {
        mask = std::move(valid[0]);
        has_mask = true;
        na = 0.0;
      }
      return true;
    }
    return take_batch(o);
  }

  bool take_batch(PyObject* o) {
    batch = std::make_unique<BatchInput>(BatchInput::kColumn, label);
    return batch->take(o);
  }

  bool buffer_is_1d() {
    Py_buffer v;
    if (PyObject_GetBuffer(buffer.exporter.get(), &v, PyBUF_RECORDS_RO) != 0) return false;
    const int ndim = v.ndim;
    const Py_ssize_t n = ndim == 0 ? 0 : v.shape[0];
    PyBuffer_Release(&v);
    if (ndim == 1) return true;
    PyErr_Format(PyExc_TypeError, api::kExpectedColumn, ndim == 0 ? "()" : ("(" + std::to_string(n) + ", ...)").c_str());
    return false;
  }

  const std::string* lbl() const { return label.empty() ? nullptr : &label; }

  // Takes the views (no Python code); false, nothing set, when a buffer
  // changed since take().
  bool open(Views& views) {
    if (buffer.exporter) {
      const Py_buffer* v = views.take(buffer.exporter.get());
      if (!v) return PyErr_Clear(), false;
      auto f = number_format(v->format, v->itemsize);
      if (!f || f->elem != buffer.elem || f->swapped != buffer.swapped || v->ndim != 1) return false;
      values.append(Chunk{v->buf, v->strides[0], static_cast<size_t>(v->shape[0]), buffer.elem, buffer.swapped, 0});
      return true;
    }
    if (masked.data) {
      const Py_buffer* d = views.take(masked.data.get());
      const Py_buffer* m = d ? views.take(masked.mask.get()) : nullptr;
      if (!m) return PyErr_Clear(), false;
      auto f = number_format(d->format, d->itemsize);
      if (!f || d->ndim != 1 || m->ndim != 1 || m->itemsize != 1 || d->shape[0] != m->shape[0]) return false;
      const size_t n = static_cast<size_t>(d->shape[0]);
      values.append(Chunk{d->buf, d->strides[0], n, f->elem, f->swapped, 0});
      mask.append(Chunk{m->buf, m->strides[0], n, Elem::Bool, false, 0});
      has_mask = true;
      na = 1.0;
      return true;
    }
    if (batch) {
      if (!batch->open(views)) return false;
      values = batch->column();
    }
    return true;
  }

  Slice slice() const { return Slice{&values, has_mask ? &mask : nullptr, na}; }
};

// What a call reduces.
struct Input {
  enum Shape { Array, Columns } shape = Array;
  // Array: an array of any number of dimensions, or one column.
  BufferPart array;
  NdArray nd;
  ColumnPart one;
  bool is_column = false;  // Array held as `one`
  // Columns: a frame (pandas, or an Arrow table), its columns side by side.
  std::vector<ColumnPart> cols;
  std::unique_ptr<ArrowData> arrow;
  size_t rows = 0;
  // Where the result goes.
  Ref frame;       // the pandas DataFrame
  Ref data_array;  // the xarray DataArray
  bool numpy_result = false;  // an array result is a numpy array
  std::vector<Ref> dims;      // a DataArray's dimension names
};

bool open_input(Input& in, Views& views) {
  if (in.shape == Input::Columns) {
    for (ColumnPart& c : in.cols) {
      if (!c.open(views)) return false;
      if (c.values.size() != in.rows) return false;
    }
    return true;
  }
  if (in.is_column) return in.one.open(views);
  const Py_buffer* v = views.take(in.array.exporter.get());
  if (!v) return PyErr_Clear(), false;
  auto f = number_format(v->format, v->itemsize);
  if (!f || f->elem != in.array.elem || f->swapped != in.array.swapped) return false;
  in.nd.base = static_cast<const char*>(v->buf);
  in.nd.elem = f->elem;
  in.nd.swapped = f->swapped;
  in.nd.shape.assign(v->shape, v->shape + v->ndim);
  if (v->strides) {
    in.nd.strides.assign(v->strides, v->strides + v->ndim);
  } else {
    in.nd.strides.assign(static_cast<size_t>(v->ndim), v->itemsize);
    for (int d = v->ndim - 1; d > 0; --d) in.nd.strides[d - 1] = in.nd.strides[d] * v->shape[d];
  }
  return true;
}

// The columns of a pandas DataFrame (labels from their repr).
bool take_frame(PyObject* o, Input& in, bool skipna) {
  const Py_ssize_t n = PyObject_Size(o);
  if (n < 0) return false;
  in.rows = static_cast<size_t>(n);
  Ref items{PyObject_CallMethod(o, "items", nullptr)};
  Ref it{items ? PyObject_GetIter(items.get()) : nullptr};
  if (!it) return false;
  while (Ref pair{PyIter_Next(it.get())}) {
    if (!PyTuple_Check(pair.get()) || PyTuple_Size(pair.get()) != 2) return cannot_convert(o, api::kRowsType);
    Ref label{PyObject_Repr(PyTuple_GetItem(pair.get(), 0))};
    const char* s = label ? PyUnicode_AsUTF8AndSize(label.get(), nullptr) : nullptr;
    if (!s) return false;
    in.cols.emplace_back();
    in.cols.back().label = s;
    if (!in.cols.back().take(PyTuple_GetItem(pair.get(), 1), skipna)) return false;
  }
  if (PyErr_Occurred()) return false;
  in.shape = Input::Columns;
  in.frame = Ref{(Py_INCREF(o), o)};
  return true;
}

// An Arrow table (a struct array or a stream of them): its columns.
bool take_arrow_table(Input& in, bool skipna) {
  std::vector<Column> cols, valid;
  std::vector<Column>* v = skipna ? &valid : nullptr;
  if (!in.arrow->columns(cols, nullptr, v)) return false;
  in.rows = in.arrow->rows();
  in.cols.resize(cols.size());
  for (size_t k = 0; k < cols.size(); ++k) {
    in.cols[k].values = std::move(cols[k]);
    in.cols[k].label = std::to_string(k);
    if (skipna) {
      in.cols[k].mask = std::move(valid[k]);
      in.cols[k].has_mask = true;
      in.cols[k].na = 0.0;
    }
  }
  in.shape = Input::Columns;
  return true;
}

// Step 2: the input. `xr_dims`: the DataArray's dimension names, when dim=
// is to be matched against them.
bool take_input(PyObject* x, Input& in, bool skipna) {
  if (PyList_Check(x) || PyTuple_Check(x) || PyUnicode_Check(x) || is_masked_array(x)) {
    in.is_column = true;
    return in.one.take(x, skipna);
  }
  if (const int r = take_buffer(x, in.array); r != 0) {
    in.numpy_result = from_module(x, "numpy");
    return r > 0;
  }
  const bool has_array = PyObject_HasAttrString(x, "__array__");
  if (has_array && type_named(x, "DataArray") && from_module(x, "xarray")) {
    Ref dims{PyObject_GetAttrString(x, "dims")};
    Ref seq{dims ? PySequence_Tuple(dims.get()) : nullptr};
    if (!seq) return false;
    for (Py_ssize_t i = 0; i < PyTuple_Size(seq.get()); ++i) {
      PyObject* d = PyTuple_GetItem(seq.get(), i);
      in.dims.emplace_back((Py_INCREF(d), d));
    }
    Ref arr{PyObject_CallMethod(x, "__array__", nullptr)};
    if (!arr) return false;
    const int r = take_buffer(arr.get(), in.array);
    if (r < 0) return false;
    if (r == 0) return cannot_convert(x, api::kSequenceType);
    in.data_array = Ref{(Py_INCREF(x), x)};
    in.numpy_result = true;
    return true;
  }
  if (has_array && type_named(x, "DataFrame") && from_module(x, "pandas")) {
    in.numpy_result = true;
    return take_frame(x, in, skipna);
  }
  if (from_module(x, "pandas")) {
    in.is_column = true;
    in.numpy_result = true;
    return in.one.take(x, skipna);
  }
  if (has_array) {
    const int numpy = numpy_dtype_of(x);
    if (numpy < 0) return false;
    if (numpy) {
      Ref arr{PyObject_CallMethod(x, "__array__", nullptr)};
      if (!arr) return false;
      if (const int r = take_buffer(arr.get(), in.array); r != 0) {
        in.numpy_result = true;
        return r > 0;
      }
    }
  }
  if (ArrowData::offered_by(x)) {
    in.arrow = std::make_unique<ArrowData>();
    if (!in.arrow->import(x)) return false;
    if (in.arrow->is_table()) return take_arrow_table(in, skipna);
    in.is_column = true;
    std::vector<Column> cols, valid;
    if (!in.arrow->columns(cols, nullptr, skipna ? &valid : nullptr)) return false;
    in.one.values = std::move(cols[0]);
    if (skipna) {
      in.one.mask = std::move(valid[0]);
      in.one.has_mask = true;
      in.one.na = 0.0;
    }
    return true;
  }
  if (has_array) {
    Ref arr{PyObject_CallMethod(x, "__array__", nullptr)};
    if (!arr) return false;
    if (const int r = take_buffer(arr.get(), in.array); r != 0) {
      in.numpy_result = true;
      return r > 0;
    }
    in.is_column = true;
    return in.one.take(arr.get(), skipna);
  }
  in.is_column = true;
  return in.one.take(x, skipna);
}

// dim= of a DataArray: the positions of the named dimensions.
bool axes_of_dims(PyObject* dim, const Input& in, Axes& axes) {
  axes.given = true;
  if (dim == Py_None) return true;
  axes.all = false;
  Ref names;
  if (PyTuple_Check(dim) || PyList_Check(dim))
    names = Ref{PySequence_Tuple(dim)};
  else
    names = Ref{PyTuple_Pack(1, dim)};
  if (!names) return false;
  for (Py_ssize_t i = 0; i < PyTuple_Size(names.get()); ++i) {
    PyObject* name = PyTuple_GetItem(names.get(), i);
    Py_ssize_t found = -1;
    for (size_t d = 0; d < in.dims.size() && found < 0; ++d) {
      const int eq = PyObject_RichCompareBool(in.dims[d].get(), name, Py_EQ);
      if (eq < 0) return false;
      if (eq) found = static_cast<Py_ssize_t>(d);
    }
    if (found < 0) {
      Ref all{PyTuple_New(static_cast<Py_ssize_t>(in.dims.size()))};
      if (!all) return false;
      for (size_t d = 0; d < in.dims.size(); ++d)
        PyTuple_SetItem(all.get(), static_cast<Py_ssize_t>(d), (Py_INCREF(in.dims[d].get()), in.dims[d].get()));
      PyErr_Format(PyExc_ValueError, api::kNoSuchDim, name, all.get());
      return false;
    }
    axes.list.push_back(found);
  }
  return true;
}

// ---- Results ------------------------------------------------------------------------

PyObject* module_attr(const char* module, const char* attr) {
  Ref name{PyUnicode_FromString(module)};
  Ref mod{name ? PyImport_GetModule(name.get()) : nullptr};
  if (!mod) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "%s is not imported", module);
    return nullptr;
  }
  return PyObject_GetAttrString(mod.get(), attr);
}

// A numpy array of the values in the given shape (C order).
PyObject* numpy_array(const std::vector<double>& v, const std::vector<size_t>& shape) {
  Ref empty{module_attr("numpy", "empty")};
  if (!empty) return nullptr;
  Ref dims{PyTuple_New(static_cast<Py_ssize_t>(shape.size()))};
  if (!dims) return nullptr;
  for (size_t d = 0; d < shape.size(); ++d) {
    PyObject* n = PyLong_FromSize_t(shape[d]);
    if (!n) return nullptr;
    PyTuple_SetItem(dims.get(), static_cast<Py_ssize_t>(d), n);
  }
  Ref arr{PyObject_CallFunctionObjArgs(empty.get(), dims.get(), nullptr)};
  if (!arr) return nullptr;
  Py_buffer b;
  if (PyObject_GetBuffer(arr.get(), &b, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0) return nullptr;
  if (!v.empty() && static_cast<size_t>(b.len) == v.size() * sizeof(double)) std::memcpy(b.buf, v.data(), b.len);
  PyBuffer_Release(&b);
  return arr.release();
}

// Nested lists of floats of the given shape.
PyObject* nested_list(const double*& at, const size_t* shape, size_t ndim) {
  Ref list{PyList_New(static_cast<Py_ssize_t>(shape[0]))};
  if (!list) return nullptr;
  for (size_t i = 0; i < shape[0]; ++i) {
    PyObject* item = ndim == 1 ? PyFloat_FromDouble(*at++) : nested_list(at, shape + 1, ndim - 1);
    if (!item) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* array_result(const Input& in, const std::vector<double>& v, const std::vector<size_t>& shape) {
  if (in.numpy_result) return numpy_array(v, shape);
  const double* at = v.data();
  return nested_list(at, shape.data(), shape.size());
}

// A DataArray of the values over the kept dimensions, with the coordinates
// that lie along kept dimensions only, and the input's name.
PyObject* data_array_result(const Input& in, const std::vector<bool>& reduced, const std::vector<double>& v,
                            const std::vector<size_t>& shape) {
  Ref arr{numpy_array(v, shape)};
  if (!arr) return nullptr;
  Ref dims{PyList_New(0)};
  if (!dims) return nullptr;
  for (size_t d = 0; d < in.dims.size(); ++d)
    if (!reduced[d] && PyList_Append(dims.get(), in.dims[d].get()) < 0) return nullptr;
  Ref kept{PyFrozenSet_New(dims.get())};
  Ref coords{PyDict_New()};
  Ref all_coords{PyObject_GetAttrString(in.data_array.get(), "coords")};
  Ref items{all_coords ? PyObject_CallMethod(all_coords.get(), "items", nullptr) : nullptr};
  Ref it{items ? PyObject_GetIter(items.get()) : nullptr};
  if (!kept || !coords || !it) return nullptr;
  while (Ref pair{PyIter_Next(it.get())}) {
    PyObject* name = PyTuple_GetItem(pair.get(), 0);
    PyObject* coord = PyTuple_GetItem(pair.get(), 1);
    if (!name || !coord) return nullptr;
    Ref cdims{PyObject_GetAttrString(coord, "dims")};
    Ref cset{cdims ? PyFrozenSet_New(cdims.get()) : nullptr};
    if (!cset) return nullptr;
    Ref sub{PyObject_RichCompare(cset.get(), kept.get(), Py_LE)};
    if (!sub) return nullptr;
    if (sub.get() == Py_True && PyDict_SetItem(coords.get(), name, coord) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Ref name{PyObject_GetAttrString(in.data_array.get(), "name")};
  Ref dims_t{PyList_AsTuple(dims.get())};
  Ref kwargs{PyDict_New()};
  Ref args{PyTuple_Pack(1, arr.get())};
  if (!name || !dims_t || !kwargs || !args) return nullptr;
  if (PyDict_SetItemString(kwargs.get(), "dims", dims_t.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "coords", coords.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "name", name.get()) < 0)
    return nullptr;
  return PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(in.data_array.get())), args.get(), kwargs.get());
}

// A pandas Series of the values over the frame's columns (axis 0) or rows.
PyObject* series_result(const Input& in, int axis, const std::vector<double>& v) {
  Ref series{module_attr("pandas", "Series")};
  Ref arr{numpy_array(v, {v.size()})};
  Ref index{PyObject_GetAttrString(in.frame.get(), axis == 0 ? "columns" : "index")};
  if (!series || !arr || !index) return nullptr;
  Ref args{PyTuple_Pack(1, arr.get())};
  Ref kwargs{PyDict_New()};
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "index", index.get()) < 0) return nullptr;
  return PyObject_Call(series.get(), args.get(), kwargs.get());
}

// Raises the statistic's error; `note` names the failing slice.
PyObject* raise_failed(StatError e, const std::string& note) {
  PyErr_SetString(PyExc_ValueError, stat_error_name(e).data());
  if (note.empty()) return nullptr;
  Ref exc = fetch_error();
  Ref text{PyUnicode_FromString(note.c_str())};
  if (!text) return nullptr;
  Ref r{PyObject_CallMethod(exc.get(), "add_note", "O", text.get())};
  if (!r) return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

std::string index_text(size_t i, const std::vector<size_t>& shape) {
  std::vector<size_t> at(shape.size());
  for (size_t d = shape.size(); d-- > 0;) {
    at[d] = i % shape[d];
    i /= shape[d];
  }
  std::string s = "(";
  for (size_t d = 0; d < at.size(); ++d) s += (d ? ", " : "") + std::to_string(at[d]);
  return s + (at.size() == 1 ? ",)" : ")");
}

// ---- Reductions -------------------------------------------------------------------

// Results computed at a time, and so states held at once.
constexpr size_t kStatesAtOnce = 1024;
// Values in a group of a frame's rows reduced across its columns.
constexpr size_t kRowGroupValues = size_t{1} << 16;

// The sums of an array of binary64 values laid out as a row-major matrix
// reduced along its rows (add_columns: read row after row) or along runs
// of values laid end to end (the engine on each run in turn, its route
// carried from one to the next). False when the layout is neither, or the
// states are not plain sums, or values are skipped.
template <class S>
bool sums_in_place(const NdSlices& slices, const Options& o, Results& res) {
  if constexpr (!std::is_same_v<S, ExactAcc>) {
    return false;
  } else {
    if (o.skipna) return false;
    const auto matrix = slices.as_matrix();
    const bool runs = !matrix && slices.runs() && slices.outputs() >= 2;
    if (!matrix && !runs) return false;
    const size_t n = slices.outputs(), len = slices.length();
    res.resize(n);
    const size_t units = n > SIZE_MAX / len ? SIZE_MAX : n * len;
    // A sum that one window holds whole is its two parts rounded once: no
    // accumulator is filled or read (columnwise.h). The rest, and every
    // mean, go through accumulators.
    const bool by_window = o.kind == Kind::Sum && len <= kWindowRows;
    for_groups((n + kStatesAtOnce - 1) / kStatesAtOnce, units, [&](size_t group, StopCheck& stop) {
      const size_t first = group * kStatesAtOnce;
      const size_t g = std::min(kStatesAtOnce, n - first);
      std::vector<const double*> starts;
      if (!matrix)
        for (size_t j = 0; j < g; ++j) starts.push_back(slices.run(first + j));
      std::vector<uint8_t> fits;
      if (by_window) {
        std::vector<double> h(g), l(g);
        fits.assign(g, 0);
        BatchOutcome out;
        if (matrix) {
          bool all = false;
          std::vector<const double*> rows(matrix->rows);
          for (size_t i = 0; i < rows.size(); ++i)
            rows[i] = reinterpret_cast<const double*>(matrix->base + first * sizeof(double) +
                                                      static_cast<ptrdiff_t>(i) * matrix->row_stride);
          out = window_column_sums(rows, g, h.data(), l.data(), all, stop);
          std::fill(fits.begin(), fits.end(), all ? 1 : 0);
        } else {
          out = window_run_sums(starts, len, h.data(), l.data(), fits.data(), stop);
        }
        if (out == BatchOutcome::kCancelled) throw api::Interrupted{};
        size_t left = 0;
        for (size_t j = 0; j < g; ++j) {
          if (fits[j]) res.put(first + j, h[j] + l[j]);
          left += !fits[j];
        }
        if (left == 0) return;
      }
      std::vector<ExactAcc> states(g);
      BatchOutcome out;
      if (matrix) {
        out = add_columns(states, matrix->base + first * sizeof(double), matrix->row_stride, matrix->rows, stop);
      } else if (fits.empty()) {
        out = add_runs(states, starts, len, stop);
      } else {
        // The runs no window held, gathered.
        std::vector<const double*> rest;
        for (size_t j = 0; j < g; ++j)
          if (!fits[j]) rest.push_back(starts[j]);
        out = add_runs(std::span(states).first(rest.size()), rest, len, stop);
        for (size_t j = g, k = rest.size(); j-- > 0;)
          if (!fits[j]) states[j] = states[--k];
      }
      if (out == BatchOutcome::kCancelled) throw api::Interrupted{};
      for (size_t j = 0; j < g; ++j)
        if (fits.empty() || !fits[j]) res.put(first + j, readout(states[j], o));
    });
    res.settle();
    return true;
  }
}

template <class S>
PyObject* reduce_array(Input& in, const Axes& axes, const Options& o, Views& views) {
  if (in.is_column) {
    std::vector<bool> reduced;
    if (!reduced_dims(axes, 1, reduced)) return nullptr;
    if (!reduced[0]) {  // axis=(): every value on its own
      const Column& c = in.one.values;
      std::vector<double> vals = c.values();
      Results res;
      res.resize(vals.size());
      std::vector<double> mask = in.one.has_mask ? in.one.mask.values() : std::vector<double>{};
      for (size_t i = 0; i < vals.size(); ++i) {
        S one{};
        const bool skip = o.skipna && (vals[i] != vals[i] || (!mask.empty() && mask[i] == in.one.na));
        if (!skip) one.add(vals[i]);
        res.put(i, readout(one, o));
      }
      res.settle();
      if (res.failed_at != SIZE_MAX)
        return raise_failed(res.error, "while reducing the values at index (" + std::to_string(res.failed_at) + ",) of the result");
      views.release();
      return array_result(in, res.values, {vals.size()});
    }
    S state{};
    add_slice_pieces(state, in.one.slice(), o.skipna);
    views.release();
    auto v = readout(state, o);
    if (!v) return raise_failed(v.error(), "");
    return PyFloat_FromDouble(*v);
  }
  std::vector<bool> reduced;
  if (!reduced_dims(axes, in.nd.shape.size(), reduced)) return nullptr;
  NdSlices slices(in.nd, reduced);
  Results res;
  if (!sums_in_place<S>(slices, o, res))
    res = reduce_many<S>(slices.outputs(), slices.length(), o, [&](size_t i, std::vector<Column>& keep) {
      keep.push_back(slices.column(i));
      return Slice{&keep.back(), nullptr, 1.0};
    });
  views.release();
  const bool scalar = slices.kept_shape().empty();
  if (res.failed_at != SIZE_MAX) {
    std::string note;
    if (!scalar) {
      const std::string at = index_text(res.failed_at, slices.kept_shape());
      note.resize(at.size() + 64);
      note.resize(static_cast<size_t>(std::snprintf(note.data(), note.size(), api::kAtIndex, at.c_str())));
    }
    return raise_failed(res.error, note);
  }
  if (scalar) return PyFloat_FromDouble(res.values[0]);
  if (in.data_array) return data_array_result(in, reduced, res.values, slices.kept_shape());
  return array_result(in, res.values, slices.kept_shape());
}

template <class S>
PyObject* reduce_columns(Input& in, const Axes& axes, const Options& o, Views& views) {
  // A frame reduces by column unless told otherwise; axis=None reduces all.
  std::vector<bool> reduced;
  if (!axes.given) {
    reduced = {true, false};
  } else if (!reduced_dims(axes, 2, reduced)) {
    return nullptr;
  }
  const size_t width = in.cols.size();
  if (reduced[0] && reduced[1]) {
    S state{};
    for (const ColumnPart& c : in.cols) add_slice_pieces(state, c.slice(), o.skipna);
    views.release();
    auto v = readout(state, o);
    if (!v) return raise_failed(v.error(), "");
    return PyFloat_FromDouble(*v);
  }
  Results res;
  int axis = 0;
  if (reduced[0]) {  // one value per column
    res = reduce_many<S>(width, in.rows, o, [&](size_t j, std::vector<Column>&) { return in.cols[j].slice(); });
  } else {  // one value per row (or per value: axis=())
    axis = 1;
    const bool across = reduced[1];
    const size_t n = across ? in.rows : in.rows * width;
    res.resize(n);
    const size_t units = in.rows * std::max<size_t>(width, 1);
    std::vector<const Column*> cols;
    for (const ColumnPart& c : in.cols) cols.push_back(&c.values);
    for (const ColumnPart& c : in.cols)
      if (c.has_mask) cols.push_back(&c.mask);
    // Rows in groups, shared out among the workers; each row's values are
    // read across the columns.
    const size_t group_rows = std::max<size_t>(kRowGroupValues / std::max<size_t>(width, 1), 64);
    const size_t groups = (in.rows + group_rows - 1) / group_rows;
    for_groups(groups, units, [&](size_t group, StopCheck& stop) {
      const size_t first = group * group_rows;
      const size_t last = std::min(in.rows, first + group_rows);
      if (cols.empty()) {
        for (size_t i = first; i < last; ++i) res.put(i, readout(S{}, o));
        return;
      }
      Walker w(cols, Walker::Range{first, last}, SIZE_MAX,
               std::clamp<size_t>((size_t{1} << 16) / cols.size(), 64, Walker::kBlock));
      // Sums of rows that one window holds whole: the columns' blocks summed
      // across, their two parts rounded once (columnwise.h).
      const bool by_window = across && o.kind == Kind::Sum && !o.skipna && cols.size() == width &&
                             width <= kWindowRows && std::is_same_v<S, ExactAcc>;
      std::vector<const double*> lines(by_window ? width : 0);
      std::vector<double> h, l;
      size_t row = first;
      while (const size_t m = w.next()) {
        if (by_window) {
          for (size_t j = 0; j < width; ++j) lines[j] = w.block(j);
          h.resize(m);
          l.resize(m);
          bool fits = false;
          if (window_column_sums(lines, m, h.data(), l.data(), fits, stop) == BatchOutcome::kCancelled)
            throw api::Interrupted{};
          if (fits) {
            for (size_t i = 0; i < m; ++i) res.put(row + i, h[i] + l[i]);
            row += m;
            continue;
          }
        }
        for (size_t i = 0; i < m; ++i) {
          S state{};
          size_t at_mask = width;
          for (size_t j = 0; j < width; ++j) {
            const double x = w.block(j)[i];
            const bool masked = in.cols[j].has_mask && w.block(at_mask++)[i] == in.cols[j].na;
            const bool keep = !o.skipna || (!masked && x == x);
            if (!across) {
              S one{};
              if (keep) one.add(x);
              res.put((row + i) * width + j, readout(one, o));
            } else if (keep) {
              state.add(x);
            }
          }
          if (across) res.put(row + i, readout(state, o));
        }
        row += m;
        if (stop.after(m * std::max<size_t>(width, 1))) throw api::Interrupted{};
      }
    });
    res.settle();
  }
  views.release();
  if (res.failed_at != SIZE_MAX) {
    char note[256];
    if (axis == 0)
      std::snprintf(note, sizeof note, api::kAtColumn, in.cols[res.failed_at].label.c_str());
    else
      std::snprintf(note, sizeof note, api::kAtRow, reduced[1] ? res.failed_at : res.failed_at / width);
    return raise_failed(res.error, note);
  }
  if (!reduced[0] && !reduced[1]) return array_result(in, res.values, {in.rows, width});
  if (in.frame) return series_result(in, axis, res.values);
  return array_result(in, res.values, {res.values.size()});
}

// ---- Entry points ---------------------------------------------------------------

PyObject* reduce_call(const Signature& sig, Options o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* objs[api::kMaxParams];
  if (!parse_args_slow(sig, args, nargs, kwnames, objs)) return nullptr;
  // x, axis, [ddof,] skipna, dim
  const bool has_ddof = o.kind == Kind::Var || o.kind == Kind::Std;
  PyObject* x = objs[0];
  PyObject* axis = objs[1];
  PyObject* ddof = has_ddof ? objs[2] : nullptr;
  PyObject* skipna = objs[has_ddof ? 3 : 2];
  PyObject* dim = objs[has_ddof ? 4 : 3];
  Axes axes;
  // A frame's axis may also be named, as pandas names it ("index" reduces
  // each column, "columns" each row); the name is read once the input is.
  PyObject* axis_name = axis && PyUnicode_Check(axis) ? axis : nullptr;
  if (!axis_name && !take_axes(axis, axes)) return prefix_argument_error("axis"), nullptr;
  if (ddof) {
    Py_ssize_t d;
    if (!as_index(ddof, d)) return prefix_argument_error("ddof"), nullptr;
    if (d != 0 && d != 1) return PyErr_SetString(PyExc_ValueError, api::kBadDdof), nullptr;
    o.ddof1 = d == 1;
  }
  if (skipna) {
    const int t = PyObject_IsTrue(skipna);
    if (t < 0) return nullptr;
    o.skipna = t != 0;
  }
  Input in;
  if (!take_input(x, in, o.skipna)) return prefix_argument_error("x"), nullptr;
  if (axis_name) {
    const bool frame = in.shape == Input::Columns;
    const bool index = frame && (PyUnicode_CompareWithASCIIString(axis_name, "index") == 0 ||
                                 PyUnicode_CompareWithASCIIString(axis_name, "rows") == 0);
    const bool columns = frame && PyUnicode_CompareWithASCIIString(axis_name, "columns") == 0;
    if (!index && !columns) {
      // The interpreter's TypeError for a str where an integer is expected.
      if (!take_axes(axis_name, axes)) return prefix_argument_error("axis"), nullptr;
    }
    axes = Axes{true, false, {index ? 0 : 1}};
  }
  if (dim && dim != Py_None) {
    if (!in.data_array) return PyErr_SetString(PyExc_TypeError, api::kDimNeedsDataArray), nullptr;
    if (axes.given && !axes.all) return PyErr_SetString(PyExc_ValueError, api::kAxisAndDim), nullptr;
    axes = Axes{};
    if (!axes_of_dims(dim, in, axes)) return nullptr;
  }
  Views views;
  if (!open_input(in, views)) {
    views.release();
    BatchInput::report_changed();
    prefix_argument_error("x");
    return nullptr;
  }
  const bool moments = o.kind == Kind::Var || o.kind == Kind::Std;
  if (in.shape == Input::Columns)
    return moments ? reduce_columns<Moments>(in, axes, o, views) : reduce_columns<ExactAcc>(in, axes, o, views);
  return moments ? reduce_array<Moments>(in, axes, o, views) : reduce_array<ExactAcc>(in, axes, o, views);
}

template <Kind K>
struct Reduction;

#define TALLIX_REDUCTION(K, NAME, PARAMS, DOC)                                                              \
  template <>                                                                                               \
  struct Reduction<K> {                                                                                     \
    static constexpr const char* name = NAME;                                                               \
    static constexpr const char* params = PARAMS;                                                           \
    static constexpr const char* doc = NAME "(" PARAMS ")\n--\n\n" DOC;                                   \
  };

TALLIX_REDUCTION(Kind::Sum, "sum", "x, axis=None, *, skipna=False, dim=None",
                 "The exact sum of the values of ``x``, rounded once: ``SumF64``'s ``value()``\nof the same values, along any axes.")
TALLIX_REDUCTION(Kind::Mean, "mean", "x, axis=None, *, skipna=False, dim=None",
                 "The exact mean of the values of ``x``, rounded once: ``MomentsF64``'s\n``mean()`` of the same values, along any axes.")
TALLIX_REDUCTION(Kind::Var, "var", "x, axis=None, *, ddof=0, skipna=False, dim=None",
                 "The exact variance of the values of ``x``, rounded once: ``MomentsF64``'s\n``variance()`` (``ddof=0``, divisor n) or ``sample_variance()`` (``ddof=1``,\ndivisor n - 1) of the same values, along any axes.")
TALLIX_REDUCTION(Kind::Std, "std", "x, axis=None, *, ddof=0, skipna=False, dim=None",
                 "The standard deviation of the values of ``x``: ``MomentsF64``'s ``stddev()``\n(``ddof=0``), or the correctly rounded square root of ``sample_variance()``\n(``ddof=1``). Rounded twice: the variance once, then its root.")
#undef TALLIX_REDUCTION

template <Kind K>
PyObject* reduction(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    static const Signature sig(std::string(Reduction<K>::name) + "()", Reduction<K>::params);
    return reduce_call(sig, Options{K}, args, nargs, kwnames);
  });
}

template <Kind K>
bool add_one(PyObject* module) {
  static PyMethodDef def{Reduction<K>::name, as_pycfunction(&reduction<K>), METH_FASTCALL | METH_KEYWORDS,
                         Reduction<K>::doc};
  Ref f{make_function(module, &def)};
  return f && PyObject_SetAttrString(module, Reduction<K>::name, f.get()) == 0;
}

}  // namespace

bool add_reductions(PyObject* module) {
  return add_one<Kind::Sum>(module) && add_one<Kind::Mean>(module) && add_one<Kind::Var>(module) &&
         add_one<Kind::Std>(module);
}

}  // namespace tallix::py
