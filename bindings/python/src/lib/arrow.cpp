#include "arrow.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "batch_input_refusals.h"
#include "errors.h"

namespace tallix::py {

std::optional<Elem> arrow_elem(std::string_view f) {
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

namespace {

bool malformed(const char* what) {
  PyErr_Format(PyExc_ValueError, api::kArrowMalformed, what);
  return false;
}

bool malformed(const std::string& what) { return malformed(what.c_str()); }

// Runs the release callbacks of a producer's structures with the interpreter
// lock held (as every caller of these holds it) and any pending exception
// set aside: a callback may run Python code, which must neither see the
// exception being raised nor replace it.
template <class F>
void with_error_aside(F&& f) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  f();
  PyErr_Restore(type, value, tb);
}

// Checks of the structures a producer hands over, made before any of their
// pointers is followed. Each names the field at fault by its path from the
// structure the producer gave ("ArrowArray.children[1].offset"). The buffers
// themselves have no size in the C data interface: what is read of them is
// what the lengths and offsets checked here say.

bool negative(const std::string& path, const char* field, int64_t v) {
  return malformed(path + "." + field + " is " + std::to_string(v));
}

// The schema `s`, and for a struct its children (the only ones read).
bool check_schema(const ArrowSchema& s, const std::string& path, bool children_too) {
  if (s.format == nullptr) return malformed(path + ".format is NULL");
  if (s.n_children < 0) return negative(path, "n_children", s.n_children);
  if (s.n_children > 0 && s.children == nullptr)
    return malformed(path + ".children is NULL with n_children " + std::to_string(s.n_children));
  if (s.dictionary != nullptr && s.dictionary->release == nullptr)
    return malformed(path + ".dictionary is released");
  if (!children_too) return true;
  for (int64_t k = 0; k < s.n_children; ++k) {
    const std::string child = path + ".children[" + std::to_string(k) + "]";
    if (s.children[k] == nullptr) return malformed(child + " is NULL");
    if (s.children[k]->release == nullptr) return malformed(child + " is released");
    if (!check_schema(*s.children[k], child, false)) return false;
  }
  return true;
}

// The array `a` of type `s` (a checked schema), as far as it is read: its
// lengths, offset and null count; its buffers for the types that are read
// (primitive numbers and booleans: validity and data; null: none; struct:
// validity and the children, each checked against its schema in turn).
bool check_array(const ArrowArray& a, const ArrowSchema& s, const std::string& path) {
  if (a.length < 0) return negative(path, "length", a.length);
  if (a.offset < 0) return negative(path, "offset", a.offset);
  if (a.length > INT64_MAX - a.offset)
    return malformed(path + ".offset + length overflows (" + std::to_string(a.offset) + " + " +
                     std::to_string(a.length) + ")");
  if (a.null_count < -1) return negative(path, "null_count", a.null_count);
  if (a.null_count > a.length)
    return malformed(path + ".null_count is " + std::to_string(a.null_count) + ", more than its length " +
                     std::to_string(a.length));
  if (a.n_buffers < 0) return negative(path, "n_buffers", a.n_buffers);
  if (a.n_buffers > 0 && a.buffers == nullptr)
    return malformed(path + ".buffers is NULL with n_buffers " + std::to_string(a.n_buffers));
  if (a.n_children < 0) return negative(path, "n_children", a.n_children);
  if (a.n_children != s.n_children)
    return malformed(path + ".n_children is " + std::to_string(a.n_children) + " but its schema has " +
                     std::to_string(s.n_children));
  if (a.n_children > 0 && a.children == nullptr)
    return malformed(path + ".children is NULL with n_children " + std::to_string(a.n_children));
  if ((a.dictionary == nullptr) != (s.dictionary == nullptr))
    return malformed(path + (a.dictionary ? ".dictionary is set but its schema has none"
                                          : ".dictionary is NULL but its schema has one"));
  for (int64_t k = 0; k < a.n_children; ++k) {
    const std::string child = path + ".children[" + std::to_string(k) + "]";
    if (a.children[k] == nullptr) return malformed(child + " is NULL");
    if (a.children[k]->release == nullptr) return malformed(child + " is released");
  }
  if (s.dictionary != nullptr) return true;  // refused by its type, never read
  const std::string_view f = s.format;
  const bool primitive = arrow_elem(f).has_value(), null_type = f == "n", table = f == "+s";
  if (!primitive && !null_type && !table) return true;  // refused by its type, never read
  const int64_t buffers = primitive ? 2 : null_type ? 0 : 1;
  if (a.n_buffers != buffers)
    return malformed(path + ".n_buffers is " + std::to_string(a.n_buffers) + " for Arrow format '" +
                     std::string(f) + "', which has " + std::to_string(buffers));
  const bool empty = a.offset + a.length == 0;  // its buffers may then all be NULL
  if (buffers > 0 && !empty && a.buffers[0] == nullptr && a.null_count != 0)
    return malformed(path + ".buffers[0] (validity) is NULL with null_count " + std::to_string(a.null_count));
  if (primitive && !empty && a.buffers[1] == nullptr) return malformed(path + ".buffers[1] (data) is NULL");
  if (!table) return true;
  for (int64_t k = 0; k < a.n_children; ++k) {
    const std::string child = path + ".children[" + std::to_string(k) + "]";
    const ArrowArray& c = *a.children[k];
    if (!check_array(c, *s.children[k], child)) return false;
    if (c.length < a.offset + a.length)
      return malformed(child + ".length is " + std::to_string(c.length) + ", shorter than its parent's offset + length " +
                       std::to_string(a.offset + a.length));
  }
  return true;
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

// Runs on the thread that imported the data, with the interpreter lock held
// (a batch input lives in the frame of its call, and the call takes the lock
// back before it returns or fails).
ArrowData::~ArrowData() {
  if (arrays_.empty() && !schema_.release) return;
  with_error_aside([&] {
    for (ArrowArray& a : arrays_)
      if (a.release) a.release(&a);
    if (schema_.release) schema_.release(&schema_);
  });
}

bool ArrowData::offered_by(PyObject* o) {
  return PyObject_HasAttrString(o, "__arrow_c_array__") || PyObject_HasAttrString(o, "__arrow_c_stream__");
}

bool ArrowData::import(PyObject* o) {
  // The producer's objects (capsules, whose destructors may run its release
  // callbacks) are dropped with any error set aside, like every release.
  Ref held[2];
  const bool ok = import_from(o, held);
  if (!ok) with_error_aside([&] { held[0] = Ref{}, held[1] = Ref{}; });
  return ok;
}

bool ArrowData::import_from(PyObject* o, Ref (&held)[2]) {
  // The structures are checked, then moved out of the capsules (their
  // release callbacks cleared there), so that the capsules' destructors
  // leave them alone.
  auto keep = [this](ArrowArray& a, const char* where) {
    if (rows_ > static_cast<size_t>(INT64_MAX - a.length)) {
      malformed(std::string("the lengths of the arrays add up to more than 2**63 - 1 at ") + where);
      return false;
    }
    ArrowArray moved = a;
    a.release = nullptr;
    if (moved.length == 0) {
      with_error_aside([&] { moved.release(&moved); });
      return true;
    }
    try {
      arrays_.push_back(moved);
    } catch (...) {
      with_error_aside([&] { moved.release(&moved); });
      throw;
    }
    rows_ += static_cast<size_t>(moved.length);
    return true;
  };
  if (PyObject_HasAttrString(o, "__arrow_c_array__")) {
    held[0] = Ref{PyObject_CallMethod(o, "__arrow_c_array__", nullptr)};
    PyObject* pair = held[0].get();
    if (!pair) return false;
    if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) {
      PyErr_SetString(PyExc_TypeError, api::kArrowNotCapsules);
      return false;
    }
    auto* s = static_cast<ArrowSchema*>(PyCapsule_GetPointer(PyTuple_GetItem(pair, 0), "arrow_schema"));
    if (!s) return false;
    auto* a = static_cast<ArrowArray*>(PyCapsule_GetPointer(PyTuple_GetItem(pair, 1), "arrow_array"));
    if (!a) return false;
    if (!s->release) return malformed("ArrowSchema is released");
    if (!a->release) return malformed("ArrowArray is released");
    if (!check_schema(*s, "ArrowSchema", true) || !check_array(*a, *s, "ArrowArray")) return false;
    schema_ = *s;
    s->release = nullptr;
    return keep(*a, "ArrowArray");
  }
  held[1] = Ref{PyObject_CallMethod(o, "__arrow_c_stream__", nullptr)};
  if (!held[1]) return false;
  auto* p = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(held[1].get(), "arrow_array_stream"));
  if (!p) return false;
  if (!p->release) return malformed("ArrowArrayStream is released");
  if (!p->get_schema) return malformed("ArrowArrayStream.get_schema is NULL");
  if (!p->get_next) return malformed("ArrowArrayStream.get_next is NULL");
  if (!p->get_last_error) return malformed("ArrowArrayStream.get_last_error is NULL");
  struct Stream {
    ArrowArrayStream s;
    ~Stream() {
      if (s.release) with_error_aside([&] { s.release(&s); });
    }
  } stream{*p};
  p->release = nullptr;
  auto failed = [&](int code) {
    const char* why = stream.s.get_last_error(&stream.s);
    const std::string text = why ? why : "error " + std::to_string(code);
    PyErr_Format(PyExc_ValueError, api::kArrowFailed, text.c_str());
    return false;
  };
  if (const int rc = stream.s.get_schema(&stream.s, &schema_); rc != 0) return failed(rc);
  if (!schema_.release) return malformed("the stream's ArrowSchema is released");
  if (!check_schema(schema_, "the stream's ArrowSchema", true)) return false;
  for (size_t chunk = 0;; ++chunk) {
    ArrowArray a{};
    if (const int rc = stream.s.get_next(&stream.s, &a); rc != 0) return failed(rc);
    if (!a.release) break;  // the end of the stream
    const std::string where = "the stream's ArrowArray " + std::to_string(chunk);
    if (!check_array(a, schema_, where)) {
      with_error_aside([&] { a.release(&a); });
      return false;
    }
    if (!keep(a, where.c_str())) {
      with_error_aside([&] { a.release(&a); });
      return false;
    }
  }
  return true;
}

bool ArrowData::is_table() const { return schema_.format && std::string_view(schema_.format) == "+s"; }

size_t ArrowData::width() const { return is_table() ? static_cast<size_t>(schema_.n_children) : 1; }

bool ArrowData::columns(std::vector<Column>& out, const std::string* label, std::vector<Column>* validity) const {
  if (!is_table()) {
    const auto e = schema_.dictionary ? std::nullopt : arrow_elem(schema_.format ? schema_.format : "");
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
    elems[k] = child->dictionary ? std::nullopt : arrow_elem(child->format ? child->format : "");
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
