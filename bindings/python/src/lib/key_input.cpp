/*
 * Accepts a column of str keys from many kinds of Python object and describes it as chunks. take()
 * comes first: it tries the kinds of input in a fixed order and records in kind_ whether it kept
 * codes into dict_, an object whose buffer is to be read in place, or imported Arrow arrays.
 * open() comes second and appends the chunk for the first two; Arrow chunks are already appended
 * during take(). The text in dict_ is only viewed, so holds_ keeps the str objects behind it
 * alive.
 */
#include "key_input.h"

#include <bit>
#include <cmath>
#include <optional>
#include <cstring>
#include <string>
#include <unordered_map>

#include "batch_input_buffer.h"
#include "batch_input_refusals.h"
#include "convert.h"
#include "errors.h"

namespace tallix::py {

// ---- Tables of the items met ---------------------------------------------------------

// Items by identity (an open-addressing table of object addresses: most
// columns repeat a few str objects) and distinct keys by their bytes.
struct KeyInput::Ids {
  // The size starts at 64 and only doubles, so it stays a power of two and size - 1 works as a
  // mask. A null address marks an empty slot.
  std::vector<std::pair<PyObject*, uint32_t>> slots = std::vector<std::pair<PyObject*, uint32_t>>(64);
  size_t used = 0;
  // The keys are views into the UTF-8 form cached inside str objects, which stay valid because
  // holds_ owns a reference to each.
  std::unordered_map<std::string_view, uint32_t> by_bytes;

  static size_t slot_of(PyObject* p, size_t mask) {
    // Low address bits hardly vary between aligned objects, so they are dropped; the
    // multiplication spreads the rest, and the slot is taken from the higher bits of the product.
    const uint64_t h = (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 20) & mask;
  }
  // p must not be null, since it would match an empty slot; callers test for null first. The probe
  // ends because add() keeps at least half of the slots empty.
  bool find(PyObject* p, uint32_t& code) const {
    const size_t mask = slots.size() - 1;
    for (size_t i = slot_of(p, mask);; i = (i + 1) & mask) {
      if (slots[i].first == p) {
        code = slots[i].second;
        return true;
      }
      if (slots[i].first == nullptr) return false;
    }
  }
  void add(PyObject* p, uint32_t code) {
    // Grows before the table would be more than half full: 64 slots take 32 entries, and the 33rd
    // gives 2 * 33 = 66 > 64 and doubles them to 128. Entries are then inserted again, because
    // their slots depend on the mask.
    if (2 * (used + 1) > slots.size()) {
      std::vector<std::pair<PyObject*, uint32_t>> old(2 * slots.size());
      old.swap(slots);
      used = 0;
      for (const auto& [q, c] : old)
        if (q) add(q, c);
    }
    const size_t mask = slots.size() - 1;
    size_t i = slot_of(p, mask);
    while (slots[i].first != nullptr) i = (i + 1) & mask;
    slots[i] = {p, code};
    ++used;
  }
};

// Defined here because delete needs the complete Ids type.
void KeyInput::IdsDeleter::operator()(Ids* p) const { delete p; }

namespace {

// Whether o's dtype is a numpy dtype (its type's module is numpy): 1, 0, or
// -1 with an error set.
int has_numpy_dtype(PyObject* o) {
  Ref dt{PyObject_GetAttrString(o, "dtype")};
  if (!dt) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  Ref module{PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(dt.get())), "__module__")};
  if (!module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return 0;
  }
  Py_ssize_t n;
  const char* m = PyUnicode_AsUTF8AndSize(module.get(), &n);
  if (!m) return -1;
  // A prefix test, so that submodules such as numpy.dtypes count as numpy too.
  return std::string_view(m, static_cast<size_t>(n)).starts_with("numpy") ? 1 : 0;
}

// 1 when o has attribute `name` (a new reference in out), 0 when not, -1 error.
int attr(PyObject* o, const char* name, Ref& out) {
  out = Ref{PyObject_GetAttrString(o, name)};
  if (out) return 1;
  // Only AttributeError means absent; whatever else a property raises is passed on to the caller.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

// What a buffer format holds, for keys.
struct KeyFormat {
  enum Kind { Ucs4, Objects, Integer, Other } kind = Other;
  Elem elem = Elem::U32;  // Integer
};

KeyFormat classify_key_format(const char* f, Py_ssize_t itemsize) {
  KeyFormat r;
  if (!f) return r;
  char order = '@';
  if (*f == '@' || *f == '=' || *f == '<' || *f == '>' || *f == '!') order = *f++;
  // An explicit byte order is native only when it matches the host: '<' on a little-endian
  // machine, '>' or '!' on a big-endian one.
  const bool native = order == '@' || order == '=' || (order == '<' && std::endian::native == std::endian::little) ||
                      ((order == '>' || order == '!') && std::endian::native == std::endian::big);
  while (*f >= '0' && *f <= '9') ++f;
  // After the optional count exactly one type letter may remain, so '<5w' goes on, while a record
  // format such as 'T{...}' stays Other.
  if (f[0] == '\0' || f[1] != '\0') return r;
  switch (f[0]) {
    case 'w':
      // Each character takes 4 bytes: '5w' has an item size of 20, from which take_buffer()
      // derives a width of 5.
      if (native && itemsize % 4 == 0) r.kind = KeyFormat::Ucs4;
      return r;
    case 'O':
      // The item bytes will be used as an object pointer, so native mode and the exact pointer
      // size are required.
      if (order == '@' && itemsize == sizeof(PyObject*)) r.kind = KeyFormat::Objects;
      return r;
    default:
      break;
  }
  // Byte order does not matter for single-byte items, so '>b' is still accepted.
  if (!native && itemsize > 1) return r;
  const bool is_signed = f[0] == 'b' || f[0] == 'h' || f[0] == 'i' || f[0] == 'l' || f[0] == 'q' || f[0] == 'n';
  const bool is_unsigned = f[0] == 'B' || f[0] == 'H' || f[0] == 'I' || f[0] == 'L' || f[0] == 'Q' || f[0] == 'N';
  if (!is_signed && !is_unsigned) return r;
  // The width comes from the item size and not from the letter, because 'l' is 4 bytes on some
  // platforms and 8 on others.
  const auto e = integer_elem(static_cast<size_t>(itemsize), is_signed);
  if (!e) return r;
  r.elem = *e;
  r.kind = KeyFormat::Integer;
  return r;
}

std::string shape_text(const Py_buffer& v) {
  std::string s = "an array of shape (";
  for (int i = 0; i < v.ndim; ++i) {
    if (i) s += ", ";
    s += std::to_string(v.shape[i]);
  }
  // One dimension is written like a Python tuple, as in (3,).
  return s + (v.ndim == 1 ? ",)" : ")");
}

// The index element type of an Arrow dictionary (an integer format), or
// nothing.
std::optional<Elem> index_elem(std::string_view f) {
  const auto e = arrow_elem(f);
  if (!e) return std::nullopt;
  switch (*e) {
    case Elem::I8: case Elem::U8: case Elem::I16: case Elem::U16:
    case Elem::I32: case Elem::U32: case Elem::I64: case Elem::U64:
      return e;
    default:
      return std::nullopt;
  }
}

bool is_string_format(const char* f) {
  const std::string_view s = f ? f : "";
  return s == "u" || s == "U" || s == "vu";
}

// What a refusal calls the values of an Arrow type: its name for the
// primitive types too.
std::string key_kind(const ArrowSchema& s) {
  static constexpr std::pair<std::string_view, const char*> names[] = {
      {"c", "int8"},    {"C", "uint8"},   {"s", "int16"},   {"S", "uint16"},  {"i", "int32"},
      {"I", "uint32"},  {"l", "int64"},   {"L", "uint64"},  {"e", "float16"}, {"f", "float32"},
      {"g", "float64"}, {"b", "bool"},
  };
  const std::string_view f = s.format ? s.format : "";
  // With a dictionary present the format describes the indices, not the values, so the primitive
  // names do not apply.
  if (!s.dictionary)
    for (const auto& [code, name] : names)
      if (f == code) return "Arrow type '" + std::string(name) + "'";
  return arrow_kind(s);
}

bool malformed(const char* what) {
  PyErr_Format(PyExc_ValueError, api::kArrowMalformed, what);
  return false;
}

}  // namespace

// ---- Step 1 -----------------------------------------------------------------------

bool KeyInput::take(PyObject* o) { return take_any(o, true); }

// allow_array is false when the argument is itself the result of __array__, which stops an object
// that keeps returning array-likes from recursing without end.
bool KeyInput::take_any(PyObject* o, bool allow_array) {
  // A str is itself a sequence; without this test it would reach take_items() and be split into
  // one key per character.
  if (PyUnicode_Check(o)) return refuse_key_shape("a str");
  if (PyBytes_Check(o) || PyByteArray_Check(o)) return refuse_key_kind("bytes");
  if (PyList_Check(o) || PyTuple_Check(o)) return take_items(o);
  // A pandas Categorical (codes and categories), or a Series or Index of
  // dtype 'category' (its .array is the Categorical).
  Ref codes, cats;
  int has = attr(o, "codes", codes);
  if (has < 0) return false;
  // Both attributes must exist for the object to count as a Categorical. If categories is absent,
  // has becomes 0 and the search goes on; if the lookup fails, has is -1 and the error is passed
  // on.
  if (has && (has = attr(o, "categories", cats)) != 0) return has > 0 && take_categorical(o);
  if (!PyObject_CheckBuffer(o)) {
    std::string dt;
    const int d = dtype_text(o, dt);
    if (d < 0) return false;
    if (d && dt == "category") {
      Ref array;
      // attr() gives 0 for a missing attribute and -1 for an error; only the first needs a refusal
      // set here.
      if (attr(o, "array", array) <= 0) return PyErr_Occurred() ? false : refuse_key_kind("dtype 'category'");
      return take_categorical(array.get());
    }
  }
  if (PyObject_CheckBuffer(o) && trusted_exporter(o)) {
    const int r = take_buffer(o);
    // Zero means that the buffer route does not apply and the later routes are tried; otherwise
    // the column was taken or an error is set.
    if (r != 0) return r > 0;
  }
  const bool has_array = allow_array && PyObject_HasAttrString(o, "__array__");
  if (has_array) {
    // The order matters for objects that offer both routes: with a numpy dtype __array__ is used
    // at once, with another dtype the Arrow route goes first and __array__ is the fallback.
    const int numpy = has_numpy_dtype(o);
    if (numpy < 0) return false;
    if (numpy) {
      Ref arr{PyObject_CallMethod(o, "__array__", nullptr)};
      return arr && take_any(arr.get(), false);
    }
  }
  if (ArrowData::offered_by(o)) return take_arrow(o);
  if (has_array) {
    Ref arr{PyObject_CallMethod(o, "__array__", nullptr)};
    return arr && take_any(arr.get(), false);
  }
  // Iterables that are not sequences, such as sets and generators, are refused here.
  if (!PySequence_Check(o)) return cannot_convert(o, api::kSequenceType);
  return take_items(o);
}

bool KeyInput::utf8_of_item(PyObject* item, size_t index, std::string_view& out) {
  if (!PyUnicode_Check(item)) return refuse_key_item(item, index);
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(item, &n);
  if (!s) return false;  // no UTF-8 form (a lone surrogate): the encoder's error
  // The view points into the str's cached UTF-8 form, so the str must outlive it.
  holds_.emplace_back((Py_INCREF(item), item));
  out = std::string_view(s, static_cast<size_t>(n));
  return true;
}

// by_identity may be true only while something else keeps every item alive. Otherwise an item
// could be freed and another str appear at its address, and it would be given the wrong code.
bool KeyInput::code_of_item(PyObject* item, size_t index, bool by_identity, uint32_t& code) {
  if (by_identity && ids_->find(item, code)) return true;
  if (!PyUnicode_Check(item)) return refuse_key_item(item, index);
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(item, &n);
  if (!s) return false;
  const std::string_view v(s, static_cast<size_t>(n));
  // A new key gets the current size of dict_ as its code, so codes are positions in dict_: the
  // items a, b, a give 0, 1, 0.
  auto [it, added] = ids_->by_bytes.try_emplace(v, static_cast<uint32_t>(dict_.size()));
  if (added) {
    dict_.push_back(v);
    holds_.emplace_back((Py_INCREF(item), item));
  }
  code = it->second;
  // Recorded for repeated keys too, so a second str object with equal text shares the code and is
  // found by address next time.
  if (by_identity) ids_->add(item, code);
  return true;
}

// Items of a list, tuple or other sequence. No Python code runs while a
// list's or tuple's items are read (each is a str, or refused at once), so
// the container holds every item and an item's identity stands for its
// bytes; the items of any other sequence are deduplicated by bytes only.
bool KeyInput::take_items(PyObject* o) {
  kind_ = Kind::Owned;
  ids_.reset(new Ids);
  if (PyList_Check(o) || PyTuple_Check(o)) {
    const bool list = PyList_Check(o);
    const Py_ssize_t n = list ? PyList_Size(o) : PyTuple_Size(o);
    codes_.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);  // borrowed
      if (!item || !code_of_item(item, static_cast<size_t>(i), true, codes_[static_cast<size_t>(i)])) return false;
    }
    return true;
  }
  Ref it{PyObject_GetIter(o)};
  if (!it) return false;
  size_t i = 0;
  // Each item is released at the end of its round, which is why the lookup by address is off here.
  while (Ref item{PyIter_Next(it.get())}) {
    uint32_t code;
    if (!code_of_item(item.get(), i, false, code)) return false;
    codes_.push_back(code);
    ++i;
  }
  // PyIter_Next returns null both at the end and on an error; only the pending error tells them
  // apart.
  return !PyErr_Occurred();
}

// Returns 1 when the column was taken, 0 when the buffer route does not apply, and -1 with an
// error set.
int KeyInput::take_buffer(PyObject* o) {
  Py_buffer v;
  if (PyObject_GetBuffer(o, &v, PyBUF_RECORDS_RO) != 0) {
    // These three types mean that the exporter cannot describe its data as a buffer, as numpy does
    // with ValueError for datetime64. An object with a dtype is then refused by that name, and one
    // without is left to the other routes.
    if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_TypeError))
      return -1;
    PyErr_Clear();
    std::string dt;
    const int has = dtype_text(o, dt);
    if (has != 0) return has < 0 ? -1 : (refuse_key_kind("dtype '" + dt + "'"), -1);
    return 0;
  }
  const KeyFormat f = classify_key_format(v.format, v.itemsize);
  if (v.ndim != 1) {
    // The text is built before the release because the shape array belongs to the view.
    const std::string shape = shape_text(v);
    PyBuffer_Release(&v);
    return refuse_key_shape(shape), -1;
  }
  if (f.kind == KeyFormat::Objects) {
    // The pointers are read in place while the view is held; no Python code
    // runs until it is released (each item is a str, or refused).
    kind_ = Kind::Owned;
    ids_.reset(new Ids);
    const size_t n = static_cast<size_t>(v.shape[0]);
    bool ok = true;
    try {
      codes_.resize(n);
    } catch (...) {
      PyBuffer_Release(&v);
      throw;
    }
    for (size_t i = 0; ok && i < n; ++i) {
      PyObject* item;
      // Strides may be negative: a reversed pointer array has a stride of minus the pointer size,
      // and buf is its first logical item. The copy also copes with items that are not aligned.
      std::memcpy(&item, static_cast<const char*>(v.buf) + static_cast<Py_ssize_t>(i) * v.strides[0], sizeof item);
      if (!item) {
        ok = refuse_null(nullptr, i);
        break;
      }
      ok = code_of_item(item, i, true, codes_[i]);
    }
    PyBuffer_Release(&v);
    return ok ? 1 : -1;
  }
  // Copied before the release, as the format string belongs to the view; a null format means
  // unsigned bytes in the buffer protocol.
  const std::string format = v.format ? v.format : "B";
  const Py_ssize_t itemsize = v.itemsize;
  PyBuffer_Release(&v);
  if (f.kind != KeyFormat::Ucs4) {
    std::string dt;
    const int has = dtype_text(o, dt);
    if (has < 0) return -1;
    return refuse_key_kind(has ? "dtype '" + dt + "'" : "buffer format '" + format + "'"), -1;
  }
  kind_ = Kind::Ucs4;
  // Only a reference to the object is kept. The view is already released, and open() takes a new
  // one to read the data.
  exporter_ = Ref{(Py_INCREF(o), o)};
  width_ = static_cast<size_t>(itemsize) / 4;
  return 1;
}

// A pandas Categorical: its codes (an integer array, -1 for a missing
// value) read in place, and its categories, each a str taken once.
bool KeyInput::take_categorical(PyObject* cat) {
  Ref codes{PyObject_GetAttrString(cat, "codes")};
  if (!codes) return false;
  Ref categories{PyObject_GetAttrString(cat, "categories")};
  if (!categories) return false;
  Ref items{PyObject_CallMethod(categories.get(), "__array__", nullptr)};
  if (!items) return false;
  Ref it{PyObject_GetIter(items.get())};
  if (!it) return false;
  size_t i = 0;
  while (Ref item{PyIter_Next(it.get())}) {
    // Categories that are not str, such as integers, are refused as a whole under their dtype and
    // not item by item.
    if (!PyUnicode_Check(item.get())) {
      std::string dt;
      const int has = dtype_text(categories.get(), dt);
      if (has < 0) return false;
      return refuse_key_kind("categories of " + (has ? "dtype '" + dt + "'" : std::string("another type")));
    }
    std::string_view v;
    if (!utf8_of_item(item.get(), i, v)) return false;
    // Appended in order and without merging, because the codes are positions: code 2 must find the
    // third category.
    dict_.push_back(v);
    ++i;
  }
  if (PyErr_Occurred()) return false;
  if (!PyObject_CheckBuffer(codes.get()) || !trusted_exporter(codes.get())) {
    codes = Ref{PyObject_CallMethod(codes.get(), "__array__", nullptr)};
    if (!codes) return false;
  }
  Py_buffer v;
  // This view only serves to learn the element type and the number of dimensions; open() takes the
  // one that is read.
  if (PyObject_GetBuffer(codes.get(), &v, PyBUF_RECORDS_RO) != 0) return false;
  const KeyFormat f = classify_key_format(v.format, v.itemsize);
  const int ndim = v.ndim;
  PyBuffer_Release(&v);
  if (f.kind != KeyFormat::Integer || ndim != 1) return refuse_key_kind("categorical codes that are not integers");
  kind_ = Kind::Categorical;
  exporter_ = std::move(codes);
  elem_ = f.elem;
  return true;
}

// The strings of an Arrow array of format u, U or vu, described as a chunk.
bool KeyInput::take_arrow_strings(const ArrowSchema& s, const ArrowArray& a, KeyChunk& c) {
  const std::string_view f = s.format;
  c.n = static_cast<size_t>(a.length);
  // The offset counts elements: offset 2 with length 3 covers elements 2 to 4 of the buffers.
  c.first = static_cast<size_t>(a.offset);
  if (a.length < 0 || a.offset < 0) return malformed("a negative length or offset");
  if (a.n_buffers < 1) return malformed("a string array without its buffers");
  // A null count of -1 means not computed in the Arrow format, so the bitmap is ignored only when
  // the count is exactly 0.
  c.validity = a.null_count != 0 ? static_cast<const uint8_t*>(a.buffers[0]) : nullptr;
  if (f == "vu") {
    if (a.n_buffers < 3) return malformed("a string_view array without its buffers");
    // Three buffers are fixed: validity, views and, in last place, the sizes of the data buffers.
    // With 5 buffers there are 2 data buffers, at positions 2 and 3, and the sizes are at 4.
    const size_t variadic = static_cast<size_t>(a.n_buffers) - 3;
    c.kind = KeyChunk::Kind::Views;
    c.base = a.buffers[1];
    if (c.n > 0 && c.base == nullptr) return malformed("a string_view array without its views");
    const auto* sizes = static_cast<const int64_t*>(a.buffers[a.n_buffers - 1]);
    if (variadic > 0 && sizes == nullptr) return malformed("a string_view array without its buffer sizes");
    auto& bufs = buffers_.emplace_back();
    auto& lens = sizes_.emplace_back();
    for (size_t k = 0; k < variadic; ++k) {
      bufs.push_back(static_cast<const char*>(a.buffers[2 + k]));
      lens.push_back(sizes[k]);
    }
    c.buffers = bufs;
    c.sizes = lens;
    return true;
  }
  if (a.n_buffers != 3) return malformed("a string array without its buffers");
  c.kind = f == "u" ? KeyChunk::Kind::Offsets32 : KeyChunk::Kind::Offsets64;
  c.offsets = a.buffers[1];
  c.data = static_cast<const char*>(a.buffers[2]);
  // Null offsets are accepted for an empty array, where no element is read.
  if (c.n > 0 && c.offsets == nullptr) return malformed("a string array without its offsets");
  return true;
}

bool KeyInput::take_arrow(PyObject* o) {
  if (!arrow_.import(o)) return false;
  if (arrow_.is_table()) return refuse_key_shape("a table of " + std::to_string(arrow_.width()) + " columns");
  const ArrowSchema& s = arrow_.schema();
  std::optional<Elem> index;
  // In a dictionary type the outer format is that of the indices and the inner one that of the
  // values, so each is checked on its own.
  if (s.dictionary) {
    index = index_elem(s.format ? s.format : "");
    if (!index || !is_string_format(s.dictionary->format))
      return refuse_key_kind("Arrow type 'dictionary' of " + key_kind(*s.dictionary));
  } else if (!is_string_format(s.format)) {
    return refuse_key_kind(key_kind(s));
  }
  kind_ = Kind::Arrow;
  // Each array becomes one chunk, and each dictionary array brings its own dictionary, so equal
  // codes in two chunks may mean different keys.
  for (const ArrowArray& a : arrow_.arrays()) {
    KeyChunk c;
    if (!index) {
      if (!take_arrow_strings(s, a, c)) return false;
      column_.append(c);
      continue;
    }
    if (!a.dictionary) return malformed("a dictionary array without its dictionary");
    // The chunk below keeps a pointer to this entry, so entries of dict_chunks_ must not move when
    // later arrays add more.
    KeyChunk& d = dict_chunks_.emplace_back();
    if (!take_arrow_strings(*s.dictionary, *a.dictionary, d)) return false;
    // An integer array has exactly two buffers, validity and values; the values may be null only
    // when the length is 0.
    if (a.n_buffers != 2 || (a.length > 0 && a.buffers[1] == nullptr))
      return malformed("a dictionary array without its indices");
    if (a.length < 0 || a.offset < 0) return malformed("a negative length or offset");
    c.kind = KeyChunk::Kind::Codes;
    c.n = static_cast<size_t>(a.length);
    c.first = static_cast<size_t>(a.offset);
    c.validity = a.null_count != 0 ? static_cast<const uint8_t*>(a.buffers[0]) : nullptr;
    c.base = a.buffers[1];
    c.elem = *index;
    c.stride = static_cast<ptrdiff_t>(elem_size(*index));
    c.dict_chunk = &d;
    column_.append(c);
  }
  return true;
}

// ---- Step 2 -----------------------------------------------------------------------

bool KeyInput::open(Views& views) {
  switch (kind_) {
    case Kind::None:
      return false;
    case Kind::Owned: {
      KeyChunk c;
      c.kind = KeyChunk::Kind::Codes;
      c.n = codes_.size();
      // The chunk points into codes_, which must not be resized after this.
      c.base = codes_.data();
      c.stride = sizeof(uint32_t);
      c.elem = Elem::U32;
      c.dict = dict_;
      column_.append(c);
      return true;
    }
    case Kind::Ucs4:
    case Kind::Categorical: {
      const Py_buffer* v = views.take(exporter_.get());
      if (!v) {
        PyErr_Clear();
        return false;
      }
      // The view is a new one and the object may have changed since take(), so the format,
      // dimensions and item width are checked again. The length is read only here.
      const KeyFormat f = classify_key_format(v->format, v->itemsize);
      if (v->ndim != 1) return false;
      KeyChunk c;
      c.n = static_cast<size_t>(v->shape[0]);
      c.base = v->buf;
      // The step between items comes from the view, so sliced and reversed arrays are read without
      // a copy.
      c.stride = v->strides[0];
      if (kind_ == Kind::Ucs4) {
        if (f.kind != KeyFormat::Ucs4 || static_cast<size_t>(v->itemsize) / 4 != width_) return false;
        c.kind = KeyChunk::Kind::Ucs4;
        c.width = width_;
      } else {
        if (f.kind != KeyFormat::Integer || f.elem != elem_) return false;
        c.kind = KeyChunk::Kind::Codes;
        c.elem = elem_;
        c.dict = dict_;
      }
      column_.append(c);
      return true;
    }
    case Kind::Arrow:
      return true;
  }
  return false;
}

}  // namespace tallix::py
