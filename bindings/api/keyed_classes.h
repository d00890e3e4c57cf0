// SumMap and MomentsMap: exact per-key states under str keys, kept in
// UTF-8 byte order.
#pragma once

#include "declare.h"
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "states/fast.h"
#include "states/key_column.h"
#include "states/keyed.h"

namespace tallix::api {

// The state of `key`, or ValueError "undefined (...)" when the key is absent.
template <class M>
const typename M::State& present(const M& m, Key key) {
  const auto* s = m.find(key.v);
  if (!s) raise_undefined();
  return *s;
}

// The keys in their (UTF-8 byte) order.
template <class M>
std::vector<Text> keys_of(const M& m) {
  std::vector<Text> out;
  out.reserve(m.size());
  for (const auto& entry : m.entries()) out.push_back(Text{entry.first});
  return out;
}

// ---- extend(keys, xs) ---------------------------------------------------------
//
// Row i adds xs[i] under keys[i]: the same map as calling add() for every
// row, in any order and split. The keys are resolved to dense codes first
// (key_column.h: each distinct key looked up and checked once), the values
// then go into one state per code, on the worker threads when the batch is
// large (each worker a table of its own, joined at the end), and each code's
// state is merged into the map once. All or nothing: a refused key or a
// stopped call leaves the map as it was.

// One state per code.
template <class S>
struct CodeStates {
  size_t codes = 0;
  // Filled by zero_like(); the parts of add_in_pieces are dropped once
  // absorbed, so the first one's table is moved, not copied.
  mutable std::vector<S> s;
};

template <class S>
CodeStates<S> zero_like(const CodeStates<S>& t) {
  return CodeStates<S>{t.codes, std::vector<S>(t.codes)};
}

template <class S>
void absorb(CodeStates<S>& t, const CodeStates<S>& part) {
  if (t.s.empty()) {
    t.s = std::move(part.s);
    return;
  }
  for (size_t c = 0; c < t.codes; ++c) t.s[c].merge(part.s[c]);
}

// Raises the refusal of a key column's fault.
inline void refuse_keys(const KeyFault& f) {
  switch (f.kind) {
    case KeyFault::None:
      return;
    case KeyFault::Null:
      refuse_formatted(Refused::Type, kNullKey, f.row);
    case KeyFault::NotUtf8:
      refuse_formatted(Refused::Value, kKeyNotUtf8, f.row);
    case KeyFault::Malformed:
      refuse_formatted(Refused::Value, kArrowMalformed, f.what);
  }
}

// A piece's values are sorted by code (a counting sort into scratch space)
// and each code's run summed by the engine (add_slice, batch.h) when the
// batch has at least this many rows per code on average (and its pieces are
// made that long); below that, each
// row goes into its code's state on its own. Either way the state is the
// exact one, so the choice decides speed only.
inline constexpr size_t kRunRows = 16;

// Adds the rows [range) of (codes, xs) into part, row by row.
template <class S>
void add_rows(S* states, const uint32_t* codes, const Floats& xs, Walker::Range range) {
  const Floats* cols[] = {&xs};
  const uint32_t* c = codes + range.begin;
  for_blocks(cols, range, [&](Block b) {
    for (size_t i = 0; i < b.size(); ++i) states[c[i]].add(b[i]);
    c += b.size();
  });
}

// The same, through runs of one code each.
template <class S>
void add_runs(S* states, size_t n_codes, const uint32_t* codes, const Floats& xs, Walker::Range range) {
  const size_t len = range.end - range.begin;
  std::unique_ptr<double[]> sorted(new double[len]);  // every element is written before it is read
  std::vector<uint32_t> start(n_codes + 1, 0);
  const uint32_t* c = codes + range.begin;
  for (size_t i = 0; i < len; ++i) ++start[c[i] + 1];
  for (size_t k = 0; k < n_codes; ++k) start[k + 1] += start[k];
  const Floats* cols[] = {&xs};
  for_blocks(cols, range, [&](Block b) {
    for (size_t i = 0; i < b.size(); ++i) sorted[start[c[i]]++] = b[i];
    c += b.size();
  });
  // start[k] is now the end of code k's run, and the start of code k + 1's.
  StopCheck never;
  size_t begin = 0;
  for (size_t k = 0; k < n_codes; ++k) {
    const size_t end = start[k];
    if (end > begin) add_slice(states[k], std::span<const double>(sorted.get() + begin, end - begin), never);
    begin = end;
  }
}

template <class M>
void extend_keyed(M& m, const Keys& keys, const Floats& xs) {
  using S = typename M::State;
  if (keys.size() != xs.size()) refuse_formatted(Refused::Value, kKeyLengths, keys.size(), xs.size());
  if (keys.size() == 0) return;
  ResolvedKeys r;
  long_work(keys.size(), [&](StopCheck& stop) { done_or_interrupted(resolve_keys(keys, r, stop)); });
  refuse_keys(r.fault);
  const size_t n_codes = r.keys.size();
  CodeStates<S> acc{n_codes, {}};
  const uint32_t* codes = r.codes.data();
  // Pieces long enough for runs, up to a few million rows (a stop is noticed
  // between pieces).
  const bool runs = xs.size() / n_codes >= kRunRows;
  const size_t piece = runs ? std::min<size_t>(n_codes * kRunRows, size_t{1} << 22) : 1;
  add_pieces(acc, xs.size(), Plan{1, piece}, [&](CodeStates<S>& part, Walker::Range range, StopCheck&) {
    if (runs)
      add_runs(part.s.data(), n_codes, codes, xs, range);
    else
      add_rows(part.s.data(), codes, xs, range);
  });
  // Every code has a row (resolution numbers only the keys it meets).
  m.merge_states(r.keys, acc.s, [](size_t) { return true; });
}

// ---- Whole-map readouts ---------------------------------------------------------

// f(state) for every key in key order; a statistic that fails is NaN.
template <class M, class F>
std::vector<double> per_key(const M& m, F&& f) {
  std::vector<double> out;
  out.reserve(m.size());
  for (const auto& entry : m.entries()) {
    auto v = f(entry.second);
    out.push_back(v ? *v : std::numeric_limits<double>::quiet_NaN());
  }
  return out;
}

inline std::vector<uint64_t> counts_of(const tallix::SumMap& m) {
  std::vector<uint64_t> out;
  out.reserve(m.size());
  for (const auto& entry : m.entries()) out.push_back(entry.second.count);
  return out;
}
inline std::vector<uint64_t> counts_of(const tallix::MomentsMap& m) {
  std::vector<uint64_t> out;
  out.reserve(m.size());
  for (const auto& entry : m.entries()) out.push_back(entry.second.count());
  return out;
}

// The readouts of a whole map run through long_work (each key's statistic
// is an exact evaluation of about a microsecond).
template <class M, class F>
std::vector<double> readout_all(const M& m, F&& f) {
  return long_work(m.size() * 256, [&](StopCheck&) { return per_key(m, f); });
}

// The encoded form of keyed.h.
template <class M>
std::optional<Bytes> keyed_form(const M& m) {
  return m.encode();
}
template <class M>
using KeyedForm = Form<M, &keyed_form<M>, &M::decode>;

struct SumMap : Class<tallix::SumMap, "SumMap", KeyedForm<tallix::SumMap>> {
  static Fields describe(const tallix::SumMap& m) { return {{"keys", m.size()}}; }
};

struct MomentsMap : Class<tallix::MomentsMap, "MomentsMap", KeyedForm<tallix::MomentsMap>> {
  static Fields describe(const tallix::MomentsMap& m) { return {{"keys", m.size()}}; }
};

template <>
inline constexpr auto methods<SumMap> = List<
    Method<"add", "key, x", +[](Mut<SumMap> m, Key k, double x) { m->add(k.v, x); }>,
    Method<"value", "key", +[](Ro<SumMap> m, Key k) { return value_f64(present(*m, k)); }>,
    Merge<SumMap>,
    Method<"len", "", +[](Ro<SumMap> m) { return uint64_t{m->size()}; }>,
    Method<"keys", "", +[](Ro<SumMap> m) { return keys_of(*m); }>,
    Method<"count", "", +[](Ro<SumMap> m) { return total_count(*m); }>,
    Method<"extend", "keys, xs", +[](Mut<SumMap> m, const Keys& k, const Floats& xs) { extend_keyed(*m, k, xs); }>,
    Method<"values", "", +[](Ro<SumMap> m) {
      return readout_all(*m, [](const ExactAcc& a) { return std::optional<double>(value_f64(a)); });
    }>,
    Method<"counts", "", +[](Ro<SumMap> m) { return counts_of(*m); }>,
    Encode<SumMap>, Decode<SumMap>>{};

template <>
inline constexpr auto methods<MomentsMap> = List<
    Method<"add", "key, x", +[](Mut<MomentsMap> m, Key k, double x) { m->add(k.v, x); }>,
    Method<"mean", "key", +[](Ro<MomentsMap> m, Key k) { return mean(present(*m, k)); }>,
    Method<"variance", "key", +[](Ro<MomentsMap> m, Key k) { return variance(present(*m, k)); }>,
    Merge<MomentsMap>,
    Method<"sample_variance", "key", +[](Ro<MomentsMap> m, Key k) { return sample_variance(present(*m, k)); }>,
    Method<"stddev", "key", +[](Ro<MomentsMap> m, Key k) { return stddev(present(*m, k)); }>,
    Method<"len", "", +[](Ro<MomentsMap> m) { return uint64_t{m->size()}; }>,
    Method<"keys", "", +[](Ro<MomentsMap> m) { return keys_of(*m); }>,
    Method<"extend", "keys, xs",
           +[](Mut<MomentsMap> m, const Keys& k, const Floats& xs) { extend_keyed(*m, k, xs); }>,
    Method<"counts", "", +[](Ro<MomentsMap> m) { return counts_of(*m); }>,
    Method<"means", "", +[](Ro<MomentsMap> m) { return readout_all(*m, [](const Moments& s) { return mean(s); }); }>,
    Method<"variances", "",
           +[](Ro<MomentsMap> m) { return readout_all(*m, [](const Moments& s) { return variance(s); }); }>,
    Method<"sample_variances", "",
           +[](Ro<MomentsMap> m) { return readout_all(*m, [](const Moments& s) { return sample_variance(s); }); }>,
    Encode<MomentsMap>, Decode<MomentsMap>>{};

}  // namespace tallix::api
