#include "states/key_column.h"

#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "states/keyed.h"

namespace tallix {

namespace {

// Marks a dictionary entry not yet looked up.
constexpr uint32_t kUnset = std::numeric_limits<uint32_t>::max();

// Rows resolved between two polls of the StopCheck.
constexpr size_t kResolveBlock = size_t{1} << 14;

uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint32_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The n <= 8 bytes from p as one word, zero-padded (byte k at bits 8k..8k+7),
// read with fixed-size loads inside [p, p + n).
uint64_t load_tail(const char* p, size_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (n >= 8) return load64(p);
  if (n >= 4) return load32(p) | (uint64_t{load32(p + n - 4)} << (8 * (n - 4)));
  if (n > 0) return u[0] | (uint64_t{u[n / 2]} << (8 * (n / 2))) | (uint64_t{u[n - 1]} << (8 * (n - 1)));
  return 0;
}

// A 64-bit hash of a byte string: eight bytes at a time, mixed by a
// multiply-xorshift (its quality only decides speed).
uint64_t hash_bytes(std::string_view s) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = s.size() * kMul;
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; n -= 8, p += 8) {
    h = (h ^ load64(p)) * kMul;
    h ^= h >> 29;
  }
  if (n) {
    h = (h ^ load_tail(p, n)) * kMul;
    h ^= h >> 29;
  }
  // The finaliser of MurmurHash3: every input bit reaches the low bits,
  // which pick the slot.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 33);
}

// Whether two byte strings are equal; short ones without a call.
inline bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const size_t n = a.size();
  if (n <= 8) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a.data(), n);
    std::memcpy(&y, b.data(), n);
    return x == y;
  }
  if (n <= 16) return load64(a.data()) == load64(b.data()) && load64(a.data() + n - 8) == load64(b.data() + n - 8);
  return std::memcmp(a.data(), b.data(), n) == 0;
}

// An open-addressing table from byte strings to codes. A slot holds a key's
// hash, its code + 1 (0: empty), its length and, for a key of at most 16
// bytes, the key itself (zero-padded), so that a probe reads no key from
// the input unless the key is longer; the keys are kept by code.
class StrTable {
 public:
  explicit StrTable(std::vector<std::string_view>& keys) : keys_(keys) { slots_.assign(kFirstSize, Slot{}); }

  // The code of s, and whether it was new (appended to keys).
  uint32_t find_or_add(std::string_view s, bool& added) {
    const uint64_t h = hash_bytes(s);
    uint64_t w[2] = {0, 0};
    const bool short_key = s.size() <= sizeof w;
    if (short_key) {
      w[0] = load_tail(s.data(), std::min<size_t>(s.size(), 8));
      if (s.size() > 8) w[1] = load_tail(s.data() + 8, s.size() - 8);
    }
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    for (;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.code == 0) break;
      if (slot.hash == h && slot.len == s.size() &&
          (short_key ? slot.w[0] == w[0] && slot.w[1] == w[1] : same_bytes(keys_[slot.code - 1], s))) {
        added = false;
        return slot.code - 1;
      }
    }
    if (keys_.size() >= kUnset - 1 || s.size() > UINT32_MAX) throw std::bad_alloc();  // beyond the codes
    const uint32_t c = static_cast<uint32_t>(keys_.size());
    keys_.push_back(s);
    slots_[i] = Slot{h, c + 1, static_cast<uint32_t>(s.size()), {w[0], w[1]}};
    if (2 * keys_.size() > slots_.size()) grow();
    added = true;
    return c;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t code = 0;
    uint32_t len = 0;
    uint64_t w[2] = {0, 0};
  };
  static constexpr size_t kFirstSize = 64;
  void grow() {
    std::vector<Slot> old(2 * slots_.size());
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.code == 0) continue;
      size_t i = s.hash & mask;
      while (slots_[i].code != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<std::string_view>& keys_;
  std::vector<Slot> slots_;
};

template <class T>
T load(const void* base, ptrdiff_t stride, size_t i) {
  T v;
  std::memcpy(&v, static_cast<const char*>(base) + static_cast<ptrdiff_t>(i) * stride, sizeof(T));
  return v;
}

// The UTF-8 encoding of UTF-32 units, or false for a surrogate or a unit
// above U+10FFFF.
bool utf8_of_units(const char* p, size_t units, std::string& out) {
  out.clear();
  out.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    uint32_t u;
    std::memcpy(&u, p + 4 * i, 4);
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
      if (u >= 0xD800 && u <= 0xDFFF) return false;
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u <= 0x10FFFF) {
      out.push_back(static_cast<char>(0xF0 | (u >> 18)));
      out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      return false;
    }
  }
  return true;
}

class Resolver {
 public:
  Resolver(ResolvedKeys& out, StopCheck& stop) : out_(out), stop_(stop), table_(out.keys), raw_(raw_keys_) {}

  BatchOutcome run(const KeyColumn& col) {
    out_.codes.resize(col.size());
    size_t row = 0;
    for (const KeyChunk& c : col.chunks()) {
      bool ok = true;
      switch (c.kind) {
        case KeyChunk::Kind::Codes:
          ok = codes(c, row);
          break;
        case KeyChunk::Kind::Offsets32:
        case KeyChunk::Kind::Offsets64:
        case KeyChunk::Kind::Views:
          ok = strings(c, row);
          break;
        case KeyChunk::Kind::Ucs4:
          ok = ucs4(c, row);
          break;
      }
      if (cancelled_) return BatchOutcome::kCancelled;
      if (!ok) return BatchOutcome::kDone;
      row += c.n;
    }
    return BatchOutcome::kDone;
  }

 private:
  bool fault(KeyFault::Kind k, size_t row, const char* what = "") {
    out_.fault = KeyFault{k, row, what};
    return false;
  }
  // Polls between blocks of rows; false when asked to stop.
  bool poll(size_t rows) {
    if (stop_.after(rows)) cancelled_ = true;
    return !cancelled_;
  }

  // The code of a UTF-8 key first met at `row` (checked once, when new).
  bool code_of(std::string_view s, size_t row, uint32_t& code) {
    bool added;
    code = table_.find_or_add(s, added);
    if (added && !is_utf8(s)) return fault(KeyFault::NotUtf8, row);
    return true;
  }

  static bool is_null(const KeyChunk& c, size_t i) {
    if (!c.validity) return false;
    const size_t bit = c.first + i;
    return !((c.validity[bit >> 3] >> (bit & 7)) & 1);
  }

  // String i of an Offsets or Views chunk, read within its buffers; false
  // (with the fault recorded against `row`) when it lies outside them.
  bool string_at(const KeyChunk& c, size_t i, size_t row, std::string_view& s) {
    const size_t at = c.first + i;
    switch (c.kind) {
      case KeyChunk::Kind::Offsets32:
      case KeyChunk::Kind::Offsets64: {
        int64_t lo, hi;
        if (c.kind == KeyChunk::Kind::Offsets32) {
          lo = static_cast<const int32_t*>(c.offsets)[at];
          hi = static_cast<const int32_t*>(c.offsets)[at + 1];
        } else {
          lo = static_cast<const int64_t*>(c.offsets)[at];
          hi = static_cast<const int64_t*>(c.offsets)[at + 1];
        }
        if (lo < 0 || hi < lo) return fault(KeyFault::Malformed, row, "string offsets out of order");
        if (hi > lo && c.data == nullptr) return fault(KeyFault::Malformed, row, "strings without their data buffer");
        s = std::string_view(c.data + lo, static_cast<size_t>(hi - lo));
        return true;
      }
      case KeyChunk::Kind::Views: {
        const char* p = static_cast<const char*>(c.base) + 16 * at;
        int32_t len;
        std::memcpy(&len, p, 4);
        if (len < 0) return fault(KeyFault::Malformed, row, "a string view of negative length");
        if (len <= 12) {
          s = std::string_view(p + 4, static_cast<size_t>(len));
          return true;
        }
        int32_t index, offset;
        std::memcpy(&index, p + 8, 4);
        std::memcpy(&offset, p + 12, 4);
        if (index < 0 || static_cast<size_t>(index) >= c.buffers.size() || offset < 0 ||
            static_cast<int64_t>(offset) + len > c.sizes[static_cast<size_t>(index)] ||
            c.buffers[static_cast<size_t>(index)] == nullptr)
          return fault(KeyFault::Malformed, row, "a string view outside its buffers");
        s = std::string_view(c.buffers[static_cast<size_t>(index)] + offset, static_cast<size_t>(len));
        return true;
      }
      default:
        return fault(KeyFault::Malformed, row, "a dictionary that is not of strings");
    }
  }

  template <class T>
  bool codes_of(const KeyChunk& c, size_t row) {
    const size_t n = c.n, dn = c.dict_chunk ? c.dict_chunk->n : c.dict.size();
    std::vector<uint32_t> map(dn, kUnset);
    uint32_t* dst = out_.codes.data() + row;
    const char* base = static_cast<const char*>(c.base) + static_cast<ptrdiff_t>(c.first) * c.stride;
    for (size_t b = 0; b < n; b += kResolveBlock) {
      const size_t e = std::min(n, b + kResolveBlock);
      for (size_t i = b; i < e; ++i) {
        if (c.validity && is_null(c, i)) [[unlikely]]
          return fault(KeyFault::Null, row + i);  // before its index, which may be anything
        const T k = load<T>(base, c.stride, i);
        if constexpr (std::is_signed_v<T>)
          if (k < 0) return fault(KeyFault::Null, row + i);
        const auto u = static_cast<std::make_unsigned_t<T>>(k);
        if (u >= dn) return fault(KeyFault::Malformed, row + i, "a dictionary index out of range");
        uint32_t g = map[u];
        if (g == kUnset) [[unlikely]] {
          std::string_view s;
          if (c.dict_chunk) {
            if (is_null(*c.dict_chunk, u)) return fault(KeyFault::Null, row + i);
            if (!string_at(*c.dict_chunk, u, row + i, s)) return false;
          } else {
            s = c.dict[u];
          }
          if (!code_of(s, row + i, g)) return false;
          map[u] = g;
        }
        dst[i] = g;
      }
      if (!poll(e - b)) return false;
    }
    return true;
  }

  bool codes(const KeyChunk& c, size_t row) {
    switch (c.elem) {
      case Elem::I8:
        return codes_of<int8_t>(c, row);
      case Elem::I16:
        return codes_of<int16_t>(c, row);
      case Elem::I32:
        return codes_of<int32_t>(c, row);
      case Elem::I64:
        return codes_of<int64_t>(c, row);
      case Elem::U8:
        return codes_of<uint8_t>(c, row);
      case Elem::U16:
        return codes_of<uint16_t>(c, row);
      case Elem::U32:
        return codes_of<uint32_t>(c, row);
      case Elem::U64:
        return codes_of<uint64_t>(c, row);
      default:
        return fault(KeyFault::Malformed, row, "dictionary indices that are not integers");
    }
  }

  bool strings(const KeyChunk& c, size_t row) {
    uint32_t* dst = out_.codes.data() + row;
    for (size_t b = 0; b < c.n; b += kResolveBlock) {
      const size_t e = std::min(c.n, b + kResolveBlock);
      for (size_t i = b; i < e; ++i) {
        if (is_null(c, i)) return fault(KeyFault::Null, row + i);
        std::string_view s;
        uint32_t g;
        if (!string_at(c, i, row + i, s) || !code_of(s, row + i, g)) return false;
        dst[i] = g;
      }
      if (!poll(e - b)) return false;
    }
    return true;
  }

  bool ucs4(const KeyChunk& c, size_t row) {
    uint32_t* dst = out_.codes.data() + row;
    std::string text;
    for (size_t b = 0; b < c.n; b += kResolveBlock) {
      const size_t e = std::min(c.n, b + kResolveBlock);
      for (size_t i = b; i < e; ++i) {
        const char* p = static_cast<const char*>(c.base) + static_cast<ptrdiff_t>(c.first + i) * c.stride;
        size_t units = c.width;
        while (units > 0) {
          uint32_t u;
          std::memcpy(&u, p + 4 * (units - 1), 4);
          if (u != 0) break;
          --units;
        }
        bool added;
        const uint32_t r = raw_.find_or_add(std::string_view(p, 4 * units), added);
        if (added) {
          if (!utf8_of_units(p, units, text)) return fault(KeyFault::NotUtf8, row + i);
          bool fresh;
          const uint32_t g = table_.find_or_add(text, fresh);
          if (fresh) {
            out_.owned.push_back(text);
            out_.keys[g] = out_.owned.back();  // the table's view of `text` moves to the owned copy
          }
          to_global_.push_back(g);
        }
        dst[i] = to_global_[r];
      }
      if (!poll(e - b)) return false;
    }
    return true;
  }

  ResolvedKeys& out_;
  StopCheck& stop_;
  StrTable table_;
  std::vector<std::string_view> raw_keys_;
  StrTable raw_;                   // UTF-32 items by their units
  std::vector<uint32_t> to_global_;  // the code of each of raw_'s keys
  bool cancelled_ = false;
};

}  // namespace

BatchOutcome resolve_keys(const KeyColumn& col, ResolvedKeys& out, StopCheck& stop) {
  Resolver r(out, stop);
  return r.run(col);
}

}  // namespace tallix
