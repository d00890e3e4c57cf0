/*
 * Joins, totals and serializes per-id accumulators, relying throughout on the map's ascending id
 * order, which encode writes out and decode demands back.
 */
#include "states/replicated.h"

namespace tallix {

void ReplicatedSum::join(const ReplicatedSum& other) {
  std::map<uint64_t, ExactAcc> fresh;
  for (const auto& [id, acc] : other.replicas)
    if (replicas.find(id) == replicas.end()) fresh.emplace_hint(fresh.end(), id, acc);
  for (const auto& [id, acc] : other.replicas) {
    auto it = replicas.find(id);
    // Ids still waiting in `fresh` are not found here and are skipped; joining a state with itself
    // finds equal counts and changes nothing.
    if (it != replicas.end() && it->second.count < acc.count) it->second = acc;
  }
  // Splices the nodes over without allocating; no id in `fresh` exists here, so none is left
  // behind.
  replicas.merge(fresh);
}

double ReplicatedSum::value() const {
  ExactAcc total;
  for (const auto& [id, acc] : replicas) total.merge(acc);
  return value_f64(total);
}

std::optional<Bytes> ReplicatedSum::encode() const {
  if (replicas.size() > UINT32_MAX) return std::nullopt;
  ByteWriter w(4 + kEntrySize * static_cast<uint64_t>(replicas.size()));
  w.u32(static_cast<uint32_t>(replicas.size()));
  for (const auto& [id, acc] : replicas) {
    w.u64(id);
    w.u32(static_cast<uint32_t>(kAccRecordSize));
    encode_acc(acc, w);
  }
  return w.take();
}

std::optional<ReplicatedSum> ReplicatedSum::decode(std::string_view form) {
  ByteReader r(form);
  uint32_t n;
  if (!r.u32(n)) return std::nullopt;
  ReplicatedSum out;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t id;
    uint32_t len;
    ExactAcc acc;
    if (!r.u64(id) || !r.u32(len) || len != kAccRecordSize || !read_acc(r, acc)) return std::nullopt;
    // rbegin() is the id read just before, so ids 3, 7, 7 fail at the third entry.
    if (!out.replicas.empty() && out.replicas.rbegin()->first >= id) return std::nullopt;
    out.replicas.emplace_hint(out.replicas.end(), id, acc);
  }
  if (r.remaining() != 0) return std::nullopt;
  return out;
}

}  // namespace tallix
