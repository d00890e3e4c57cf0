// Columns of string keys held in memory that others own (Arrow string and
// dictionary arrays, numpy code and str_ arrays, the caller's own vectors),
// and their resolution into dense integer codes: the key input of the keyed
// maps' extend.
//
// A key column is a list of chunks, each of one of these layouts:
//   Codes      n integer codes (any Elem integer type, any stride) into a
//              dictionary of keys given as UTF-8 byte strings, or as an
//              Arrow string chunk (a dictionary array); a negative code is a
//              null (pandas' Categorical marks a missing value with -1), a
//              code past the dictionary is malformed, and a null entry of an
//              Arrow dictionary is a null where a row refers to it;
//   Offsets32, Offsets64
//              Arrow string / large_string: n + 1 offsets (from `first` on)
//              into one data buffer, key i being data[off[i], off[i + 1]);
//   Views      Arrow string_view: n 16-byte views (length; then 12 inline
//              bytes, or a 4-byte prefix, a buffer index and an offset) into
//              variadic buffers whose sizes are given;
//   Ucs4       numpy str_ ('<U'): n fixed-width items of `width` UTF-32 code
//              units, trailing zero units not part of the key.
// Everything is checked here, at resolution, where every validity bit,
// offset, view, code and unit is read: nothing outside a buffer is read
// (the last offset of a string array is the length of its data), a null is
// refused naming its row, and a key that is not valid UTF-8 (or, for UTF-32, that holds a
// surrogate or a unit above U+10FFFF) is refused naming its row.
//
// Resolution (resolve_keys): every row gets the dense code of its key, codes
// numbered in order of first appearance; each distinct key is looked up by
// its bytes once per dictionary entry (Codes) or once per row (the others,
// through a hash table), and checked once. Dictionary entries that no row
// uses make no key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "columns/columns.h"
#include "engine/sum_engine.h"

namespace tallix {

struct KeyChunk {
  enum class Kind : uint8_t { Codes, Offsets32, Offsets64, Views, Ucs4 };
  Kind kind = Kind::Codes;
  size_t n = 0;      // rows
  size_t first = 0;  // the row of the underlying array the chunk starts at (an Arrow offset)
  // Arrow's validity bitmap (bit first + i for row i; cleared: a null), or
  // nullptr when every row is valid.
  const uint8_t* validity = nullptr;

  // Codes: element first + i at base + (first + i) * stride, of integer
  // type elem, indexing `dict` or, when set, the rows of `dict_chunk` (an
  // Arrow dictionary: a chunk of strings whose nulls are null keys).
  // Ucs4: item first + i at base + (first + i) * stride, `width` code units.
  // Views: `base` is the buffer of 16-byte views.
  const void* base = nullptr;
  ptrdiff_t stride = 0;
  Elem elem = Elem::U32;
  std::span<const std::string_view> dict;
  const KeyChunk* dict_chunk = nullptr;
  size_t width = 0;

  // Offsets: the offsets buffer (int32 or int64) and the data buffer.
  // Views: the variadic buffers and their sizes in bytes.
  const void* offsets = nullptr;
  const char* data = nullptr;
  std::span<const char* const> buffers;
  std::span<const int64_t> sizes;
};

class KeyColumn {
 public:
  void append(const KeyChunk& c) {
    if (c.n == 0) return;
    chunks_.push_back(c);
    n_ += c.n;
  }
  size_t size() const { return n_; }
  std::span<const KeyChunk> chunks() const { return chunks_; }

 private:
  std::vector<KeyChunk> chunks_;
  size_t n_ = 0;
};

// Why a column's keys cannot be resolved, and at which row.
struct KeyFault {
  enum Kind : uint8_t { None, Null, NotUtf8, Malformed } kind = None;
  size_t row = 0;
  const char* what = "";  // Malformed: what is wrong
};

// The dense codes of a key column: codes[i] for row i, keys[c] the UTF-8
// bytes of code c (pointing into the column's buffers or into `owned`).
struct ResolvedKeys {
  std::vector<uint32_t> codes;
  std::vector<std::string_view> keys;
  std::deque<std::string> owned;  // keys converted from UTF-32
  KeyFault fault;
};

// Resolves every row of `col` (polling `stop` between blocks; kCancelled
// leaves `out` unspecified). A fault stops the resolution and is recorded in
// out.fault. std::bad_alloc when the codes cannot be held.
BatchOutcome resolve_keys(const KeyColumn& col, ResolvedKeys& out, StopCheck& stop);

}  // namespace tallix
