#include "arrow.h"

#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "batch_input_refusals.h"
#include "errors.h"

namespace tallix::py {

namespace {

// The element type of a primitive Arrow format, or nothing.
std::optional<Elem> elem_of(std::string_view f) {
  if (f.size() != 1) return std::nullopt;
  switch (f[0]) {
    case 'c':
      return Elem::I8;
    case 'C':
      return Elem::U8;
    case 's':
      return Elem::I16;
    case 'S':
      return Elem::U16;
    case 'i':
      return Elem::I32;
    case 'I':
      return Elem::U32;
    case 'l':
      return Elem::I64;
    case 'L':
      return Elem::U64;
    case 'e':
      return Elem::F16;
    case 'f':
      return Elem::F32;
    case 'g':
      return Elem::F64;
    case 'b':
      return Elem::Bits;
    default:
      return std::nullopt;
  }
}

bool malformed(const char* what) {
  PyErr_Format(PyExc_ValueError, api::kArrowMalformed, what);
  return false;
}

// The first cleared bit among bits [first, first + n) of a validity bitmap.
std::optional<size_t> first_null(const void* bitmap, size_t first, size_t n) {
  const auto* b = static_cast<const unsigned char*>(bitmap);
  size_t i = 0;
  while (i < n) {
    const size_t bit = first + i;
    if ((bit & 7) == 0 && i + 8 <= n) {
      if (b[bit >> 3] == 0xFF) {
        i += 8;
        continue;
      }
    }
    if (!((b[bit >> 3] >> (bit & 7)) & 1)) return i;
    ++i;
  }
  return std::nullopt;
}

// Where a null is, if any, among elements [offset, offset + length) of a.
std::optional<size_t> null_in(const ArrowArray& a, size_t offset, size_t length) {
  if (a.null_count == 0 || a.n_buffers < 1 || a.buffers[0] == nullptr) return std::nullopt;
  return first_null(a.buffers[0], offset, length);
}

// Appends the elements [offset, offset + length) of the primitive array a
// (of element type e) to col; false with an exception set for a malformed
// array.
bool append_chunk(Column& col, const ArrowArray& a, Elem e, size_t offset, size_t length) {
  if (a.n_buffers != 2 || a.buffers[1] == nullptr) return malformed("a primitive array without its data buffer");
  const char* data = static_cast<const char*>(a.buffers[1]);
  if (e == Elem::Bits) {
    col.append(Chunk{data + offset / 8, 0, length, Elem::Bits, false, static_cast<uint8_t>(offset % 8)});
  } else {
    const size_t w = elem_size(e);
    col.append(Chunk{data + offset * w, static_cast<ptrdiff_t>(w), length, e, false, 0});
  }
  return true;
}

// Elements of every row alike, read from one place (stride 0).
constexpr double kZero = 0.0;
constexpr unsigned char kValid = 1, kInvalid = 0;

// Appends the validity of the elements [offset, offset + length) of a (the
// null type: all null) to v.
void append_validity(Column& v, const ArrowArray& a, bool null_type, size_t offset, size_t length) {
  if (null_type || (a.null_count != 0 && a.n_buffers >= 1 && a.buffers[0] != nullptr)) {
    if (null_type) {
      v.append(Chunk{&kInvalid, 0, length, Elem::Bool, false, 0});
    } else {
      const char* bits = static_cast<const char*>(a.buffers[0]);
      v.append(Chunk{bits + offset / 8, 0, length, Elem::Bits, false, static_cast<uint8_t>(offset % 8)});
    }
  } else {
    v.append(Chunk{&kValid, 0, length, Elem::Bool, false, 0});
  }
}

// The values of a null-type array: zeros, all of them null.
void append_nulls(Column& col, size_t length) { col.append(Chunk{&kZero, 0, length, Elem::F64, false, 0}); }

}  // namespace

std::string arrow_kind(const ArrowSchema& s) {
  if (s.dictionary) return "Arrow type 'dictionary'";
  const std::string_view f = s.format ? s.format : "";
  struct Name {
    std::string_view prefix;
    const char* name;
  };
  static constexpr Name names[] = {
      {"n", "null"},           {"u", "string"},          {"U", "large_string"},  {"vu", "string_view"},
      {"z", "binary"},         {"Z", "large_binary"},    {"vz", "binary_view"},  {"w:", "fixed_size_binary"},
      {"d:", "decimal"},       {"tdD", "date32"},        {"tdm", "date64"},      {"tt", "time"},
      {"ts", "timestamp"},     {"tD", "duration"},       {"ti", "interval"},     {"+l", "list"},
      {"+L", "large_list"},    {"+vl", "list_view"},     {"+vL", "large_list_view"},
      {"+w:", "fixed_size_list"}, {"+s", "struct"},     {"+m", "map"},          {"+u", "union"},
      {"+r", "run_end_encoded"},
  };
  for (const Name& n : names)
    if (f.substr(0, n.prefix.size()) == n.prefix) return "Arrow type '" + std::string(n.name) + "'";
  return "Arrow format '" + std::string(f) + "'";
}

ArrowData::ArrowData(ArrowData&& o) noexcept
    : schema_(std::exchange(o.schema_, ArrowSchema{})), arrays_(std::move(o.arrays_)), rows_(o.rows_) {
  o.arrays_.clear();
}

ArrowData::~ArrowData() {
  for (ArrowArray& a : arrays_)
    if (a.release) a.release(&a);
  if (schema_.release) schema_.release(&schema_);
}

bool ArrowData::offered_by(PyObject* o) {
  return PyObject_HasAttrString(o, "__arrow_c_array__") || PyObject_HasAttrString(o, "__arrow_c_stream__");
}

bool ArrowData::import(PyObject* o) {
  // The structures are moved out of the capsules (their release callbacks
  // cleared there), so that the capsules' destructors leave them alone.
  auto keep = [this](ArrowArray& a) {
    ArrowArray moved = a;
    a.release = nullptr;
    if (moved.length == 0) {
      moved.release(&moved);
      return;
    }
    try {
      arrays_.push_back(moved);
    } catch (...) {
      moved.release(&moved);
      throw;
    }
    rows_ += static_cast<size_t>(moved.length);
  };
  if (PyObject_HasAttrString(o, "__arrow_c_array__")) {
    Ref pair{PyObject_CallMethod(o, "__arrow_c_array__", nullptr)};
    if (!pair) return false;
    if (!PyTuple_Check(pair.get()) || PyTuple_Size(pair.get()) != 2) {
      PyErr_SetString(PyExc_TypeError, api::kArrowNotCapsules);
      return false;
    }
    auto* s = static_cast<ArrowSchema*>(PyCapsule_GetPointer(PyTuple_GetItem(pair.get(), 0), "arrow_schema"));
    if (!s) return false;
    auto* a = static_cast<ArrowArray*>(PyCapsule_GetPointer(PyTuple_GetItem(pair.get(), 1), "arrow_array"));
    if (!a) return false;
    if (!s->release || !a->release) return malformed("a released structure");
    schema_ = *s;
    s->release = nullptr;
    keep(*a);
    return true;
  }
  Ref capsule{PyObject_CallMethod(o, "__arrow_c_stream__", nullptr)};
  if (!capsule) return false;
  auto* p = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
  if (!p) return false;
  if (!p->release) return malformed("a released stream");
  struct Stream {
    ArrowArrayStream s;
    ~Stream() {
      if (s.release) s.release(&s);
    }
  } stream{*p};
  p->release = nullptr;
  auto failed = [&](int code) {
    const char* why = stream.s.get_last_error ? stream.s.get_last_error(&stream.s) : nullptr;
    const std::string text = why ? why : "error " + std::to_string(code);
    PyErr_Format(PyExc_ValueError, api::kArrowFailed, text.c_str());
    return false;
  };
  if (const int rc = stream.s.get_schema(&stream.s, &schema_); rc != 0) return failed(rc);
  for (;;) {
    ArrowArray a{};
    if (const int rc = stream.s.get_next(&stream.s, &a); rc != 0) return failed(rc);
    if (!a.release) break;  // the end of the stream
    keep(a);
  }
  return true;
}

bool ArrowData::is_table() const { return schema_.format && std::string_view(schema_.format) == "+s"; }

size_t ArrowData::width() const { return is_table() ? static_cast<size_t>(schema_.n_children) : 1; }

bool ArrowData::columns(std::vector<Column>& out, const std::string* label, std::vector<Column>* validity) const {
  if (!is_table()) {
    const auto e = schema_.dictionary ? std::nullopt : elem_of(schema_.format ? schema_.format : "");
    const bool null_type = schema_.format && std::string_view(schema_.format) == "n";
    if (!e && !null_type) return refuse_kind(label, arrow_kind(schema_));
    Column col, valid;
    size_t at = 0;
    for (const ArrowArray& a : arrays_) {
      const size_t len = static_cast<size_t>(a.length);
      const size_t offset = static_cast<size_t>(a.offset);
      if (validity) {
        append_validity(valid, a, null_type, offset, len);
        if (null_type) {
          append_nulls(col, len);
          at += len;
          continue;
        }
      } else {
        if (null_type) return refuse_null(label, at);
        if (auto i = null_in(a, offset, len)) return refuse_null(label, at + *i);
      }
      if (!append_chunk(col, a, *e, offset, len)) return false;
      at += len;
    }
    out.push_back(std::move(col));
    if (validity) validity->push_back(std::move(valid));
    return true;
  }
  const size_t width = this->width();
  std::vector<std::string> labels(width);
  std::vector<std::optional<Elem>> elems(width);
  for (size_t k = 0; k < width; ++k) {
    const ArrowSchema* child = schema_.children[k];
    labels[k].append(1, '\'').append(child->name ? child->name : "").append(1, '\'');
    elems[k] = child->dictionary ? std::nullopt : elem_of(child->format ? child->format : "");
    const bool null_type = child->format && std::string_view(child->format) == "n";
    if (!elems[k] && !null_type) return refuse_kind(&labels[k], arrow_kind(*child));
  }
  out.resize(width);
  if (validity) validity->resize(width);
  size_t at = 0;
  for (const ArrowArray& a : arrays_) {
    const size_t len = static_cast<size_t>(a.length);
    if (static_cast<size_t>(a.n_children) != width) return malformed("a struct array unlike its schema");
    // A null row of the struct itself is a null in every column (with
    // `validity`, refused all the same: its columns' slots say nothing).
    if (width > 0)
      if (auto i = null_in(a, static_cast<size_t>(a.offset), len)) return refuse_null(&labels[0], at + *i);
    for (size_t k = 0; k < width; ++k) {
      const ArrowArray& c = *a.children[k];
      if (static_cast<size_t>(c.length) < static_cast<size_t>(a.offset) + len)
        return malformed("a child array shorter than its parent");
      const size_t offset = static_cast<size_t>(c.offset) + static_cast<size_t>(a.offset);
      if (validity) {
        append_validity((*validity)[k], c, !elems[k], offset, len);
        if (!elems[k]) {
          append_nulls(out[k], len);
          continue;
        }
      } else {
        if (!elems[k]) return refuse_null(&labels[k], at);  // the null type
        if (auto i = null_in(c, offset, len)) return refuse_null(&labels[k], at + *i);
      }
      if (!append_chunk(out[k], c, *elems[k], offset, len)) return false;
    }
    at += len;
  }
  return true;
}

}  // namespace tallix::py
