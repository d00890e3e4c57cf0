// A sum shared among replicas that exchange whole states.
//
// Each replica id (u64) owns one ExactAcc holding every value added under
// that id; its saturating count is the replica's progress measure. join()
// keeps, per id, the accumulator with the larger count (the receiver's own on
// a tie) and never adds two accumulators of one id, so a state received twice
// is not counted twice. For ids written by a single writer, equal counts mean
// equal accumulators, and join is idempotent, commutative and associative.
//
// Encoded form (4 + 293n bytes, little-endian): n (u32), then per id in
// ascending order: id (u64), record length (u32, 281), the AccRecord.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "exact/acc.h"
#include "exact/bytes.h"

namespace tallix {

struct ReplicatedSum {
  std::map<uint64_t, ExactAcc> replicas;

  static constexpr size_t kEntrySize = 8 + 4 + kAccRecordSize;  // 293

  // Creates the replica (empty) if needed, then adds x to it. Only the
  // insertion can fail, and it runs before any change.
  void add(uint64_t replica, double x) { replicas.try_emplace(replica).first->second.add(x); }

  // Per id of `other`: insert a copy if absent, replace entirely if ours has
  // a strictly smaller count, else keep ours. New ids are copied into a
  // separate map first, so a failed allocation changes nothing.
  void join(const ReplicatedSum& other);

  // The exact total of every replica, rounded once.
  double value() const;

  // nullopt when the number of replicas does not fit the 4-byte count.
  std::optional<Bytes> encode() const;

  // The state of an encoded form, or nothing when it is malformed (short,
  // trailing bytes, a record of another size or rejected, ids not strictly
  // ascending). Nothing is reserved from the header.
  static std::optional<ReplicatedSum> decode(std::string_view form);
};

}  // namespace tallix
