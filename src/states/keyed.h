// Ordered maps from string key to an exact per-key state.
//
// Keys are byte strings (the UTF-8 encoding of the caller's text), ordered by
// unsigned byte-wise lexicographic comparison with a proper prefix first; for
// UTF-8 this is code point order, and the empty key sorts first. Per-key
// states are exact and order-independent, and the map order fixes the order
// of the encoding, so the encoded bytes depend only on which values were
// added under which keys, never on the order of additions or on how the work
// was split into maps merged later.
//
// States live inline in the map nodes; merge copies states from the other
// map and never shares them.
//
// Encoded form (little-endian): the number of keys (u32), then per key in
// ascending order: L (u32), the L key bytes, R (u32, the record size), the
// R-byte state record.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "exact/acc.h"
#include "exact/bytes.h"
#include "states/moments.h"

namespace tallix {

// Unsigned byte-wise order on byte strings (memcmp compares as unsigned
// char), a proper prefix before any longer string. Transparent, so lookups
// by string_view allocate nothing.
struct ByteOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    return c != 0 ? c < 0 : a.size() < b.size();
  }
};

// Whether `s` is well-formed UTF-8 (Unicode's definition): the encoding of
// some text, as the interpreter's UTF-8 encoder writes it. Overlong forms,
// surrogates (U+D800..U+DFFF) and code points above U+10FFFF are not.
bool is_utf8(std::string_view s) noexcept;

// Traits name the per-key state and its operations:
//   using State; kRecordSize; add(State&, double);
//   merge(State&, const State&) (must not allocate); encode(const State&, ByteWriter&).
template <class Traits>
class KeyedMap {
 public:
  using State = typename Traits::State;
  using Map = std::map<std::string, State, ByteOrder>;

  // Adds x under `key`, creating the key with an empty state first. The only
  // step that can fail (allocating the new node) runs before any change.
  void add(std::string_view key, double x) {
    auto it = map_.lower_bound(key);
    if (it == map_.end() || ByteOrder{}(key, it->first)) it = map_.emplace_hint(it, std::string(key), State{});
    Traits::add(it->second, x);
  }

  const State* find(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }

  // Merges every key of `other` into this map: per-key merge where the key
  // is present, a copy where it is absent. The copies are made first, so a
  // failed allocation leaves this map unchanged.
  void merge(const KeyedMap& other) {
    std::vector<Entry> in;
    in.reserve(other.map_.size());
    for (const auto& [k, s] : other.map_) in.push_back(Entry{k, &s});
    merge_sorted(in);
  }

  // Merges states[c] under keys[c] for every c whose `used(c)` holds, as
  // merge() does. Keys must be distinct.
  template <class Used>
  void merge_states(std::span<const std::string_view> keys, std::span<const State> states, Used&& used) {
    std::vector<Entry> in;
    in.reserve(keys.size());
    for (size_t c = 0; c < keys.size(); ++c)
      if (used(c)) in.push_back(Entry{keys[c], &states[c]});
    std::sort(in.begin(), in.end(), [](const Entry& a, const Entry& b) { return ByteOrder{}(a.key, b.key); });
    merge_sorted(in);
  }

  size_t size() const { return map_.size(); }
  const Map& entries() const { return map_; }

  // nullopt when the number of keys or a key's length does not fit the
  // 4-byte fields of the record.
  std::optional<Bytes> encode() const {
    if (map_.size() > UINT32_MAX) return std::nullopt;
    uint64_t total = 4;
    for (const auto& [k, s] : map_) {
      if (k.size() > UINT32_MAX) return std::nullopt;
      total += 8 + static_cast<uint64_t>(k.size()) + Traits::kRecordSize;
    }
    ByteWriter w(total);
    w.u32(static_cast<uint32_t>(map_.size()));
    for (const auto& [k, s] : map_) {
      w.u32(static_cast<uint32_t>(k.size()));
      w.raw(k);
      w.u32(static_cast<uint32_t>(Traits::kRecordSize));
      Traits::encode(s, w);
    }
    return w.take();
  }

  // The map of an encoded form, or nothing when the form is malformed: short,
  // with trailing bytes, a record of another size, a rejected record, a key
  // that is not UTF-8 (no str could ever look it up) or keys that are not
  // strictly ascending (the encoder writes neither). Nothing is reserved from
  // the header; the map grows only by entries actually read.
  static std::optional<KeyedMap> decode(std::string_view form) {
    ByteReader r(form);
    uint32_t n;
    if (!r.u32(n)) return std::nullopt;
    KeyedMap out;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t klen, rlen;
      std::string_view key;
      if (!r.u32(klen) || !r.take(klen, key) || !is_utf8(key) || !r.u32(rlen) || rlen != Traits::kRecordSize)
        return std::nullopt;
      if (!out.map_.empty() && !ByteOrder{}(out.map_.rbegin()->first, key)) return std::nullopt;
      State st;
      if (!Traits::read(r, st)) return std::nullopt;
      out.map_.emplace_hint(out.map_.end(), std::string(key), std::move(st));
    }
    if (r.remaining() != 0) return std::nullopt;
    return out;
  }

 private:
  struct Entry {
    std::string_view key;
    const State* state;
  };

  // Merges the entries, distinct keys in ascending order. Each key is found
  // from the place of the one before: by walking the map when the keys are
  // many beside it, by a search of the tree otherwise. A new key's node is
  // made first (the only allocations, so that a failure leaves this map
  // unchanged) and goes in at the place its search found, without a second
  // search.
  void merge_sorted(std::span<const Entry> in) {
    // A walk visits every entry once; a search about log2(size) of them per key.
    const bool walk = in.size() * static_cast<size_t>(std::bit_width(map_.size())) > map_.size();
    // Per key: the first entry of the map at or after it.
    std::vector<typename Map::iterator> at(in.size());
    auto it = map_.begin();
    for (size_t i = 0; i < in.size(); ++i) {
      if (walk) {
        while (it != map_.end() && ByteOrder{}(it->first, in[i].key)) ++it;
      } else {
        it = map_.lower_bound(in[i].key);
      }
      at[i] = it;
    }
    auto present = [&](size_t i) { return at[i] != map_.end() && at[i]->first == in[i].key; };
    Map fresh;
    for (size_t i = 0; i < in.size(); ++i)
      if (!present(i)) fresh.emplace_hint(fresh.end(), std::string(in[i].key), *in[i].state);
    // Nothing below allocates or fails.
    for (size_t i = 0; i < in.size(); ++i)
      if (present(i)) Traits::merge(at[i]->second, *in[i].state);
    for (size_t i = 0; i < in.size(); ++i)
      if (!present(i)) map_.insert(at[i], fresh.extract(fresh.begin()));
  }

  Map map_;
};

struct SumTraits {
  using State = ExactAcc;
  static constexpr size_t kRecordSize = kAccRecordSize;
  static void add(State& s, double x) { s.add(x); }
  static void merge(State& s, const State& o) { s.merge(o); }
  static void encode(const State& s, ByteWriter& w) { encode_acc(s, w); }
  static bool read(ByteReader& r, State& s) { return read_acc(r, s); }
};

using SumMap = KeyedMap<SumTraits>;

struct MomentsTraits {
  using State = Moments;
  static constexpr size_t kRecordSize = Moments::kRecordSize;
  static void add(State& s, double x) { s.add(x); }
  static void merge(State& s, const State& o) { s.merge(o); }
  static void encode(const State& s, ByteWriter& w) { tallix::encode(s, w); }
  static bool read(ByteReader& r, State& s) { return tallix::read(r, s); }
};

using MomentsMap = KeyedMap<MomentsTraits>;

// Values added under all keys together, saturating at 2^64 - 1.
uint64_t total_count(const SumMap& m);

}  // namespace tallix
