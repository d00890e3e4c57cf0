// The batch loop and the fold of the exponent bins.
#include "fast.h"

#include <algorithm>

namespace tallix {

namespace {

// Batches shorter than this go straight into the register: zeroing and
// scanning the bins would cost more than the carries saved.
constexpr size_t kMinBatch = 2048;

// Values per chunk: lane 0 also takes the chunk's last (length mod lanes)
// values, so each lane stays within kLaneCapacity between folds.
constexpr size_t kChunk = ExponentBins::kLanes * (ExponentBins::kLaneCapacity - ExponentBins::kLanes + 1);
static_assert(kChunk / ExponentBins::kLanes + ExponentBins::kLanes - 1 <= ExponentBins::kLaneCapacity);

constexpr size_t kPosInfBin = 0x7FF;   // sign 0, E = 2047
constexpr size_t kNegInfBin = 0xFFF;   // sign 1, E = 2047

// limbs += a (modulo 2^2176).
void limbs_add(Limbs& limbs, const Limbs& a) {
  uint64_t carry = 0;
  for (int i = 0; i < kLimbs; ++i) {
    uint64_t s = limbs[i] + a[i];
    uint64_t c1 = s < a[i];
    s += carry;
    carry = c1 | (s < carry);
    limbs[i] = s;
  }
}

// limbs -= a (modulo 2^2176).
void limbs_sub(Limbs& limbs, const Limbs& a) {
  uint64_t borrow = 0;
  for (int i = 0; i < kLimbs; ++i) {
    uint64_t x = limbs[i];
    uint64_t d = x - a[i];
    uint64_t b1 = x < a[i];
    uint64_t b2 = d < borrow;
    limbs[i] = d - borrow;
    borrow = b1 | b2;
  }
}

// The flags of the non-finite values among xs, as ExactAcc.add sets them.
void scan_non_finite(ExactAcc& acc, const double* x, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint64_t u = bits_of(x[i]);
    if (((u >> 52) & 0x7FF) != 0x7FF) continue;
    if (u & ExponentBins::kFracMask)
      acc.nan = true;
    else if (u >> 63)
      acc.neg_inf = true;
    else
      acc.pos_inf = true;
  }
}

}  // namespace

bool ExponentBins::saw_non_finite() const {
  for (int l = 0; l < kLanes; ++l) {
    const uint64_t* b = bins_.get() + static_cast<size_t>(l) * kBins;
    if (b[kPosInfBin] | b[kNegInfBin]) return true;
  }
  return false;
}

namespace {

// A carry-save register: word j of `sum` plus the count of carries out of
// word j - 1 in `carries` (stored at j). Folding a bin costs a fixed number
// of operations, with no carry ripple and no data-dependent branch.
struct CarrySave {
  Limbs sum{};
  Limbs carries{};

  // Adds v * 2^(max(E,1)-1) units of 2^-1074; v < 2^64.
  inline void add_bin(uint32_t E, uint64_t v) {
    const uint32_t k = E - (E != 0);
    const uint32_t j = k >> 6;  // <= 31
    const uint32_t r = k & 63;
    const uint64_t lo = v << r;
    const uint64_t hi = (v >> 1) >> (63 - r);
    const uint64_t s0 = sum[j] + lo;
    carries[j + 1] += s0 < lo;
    sum[j] = s0;
    const uint64_t s1 = sum[j + 1] + hi;
    carries[j + 2] += s1 < hi;
    sum[j + 1] = s1;
  }
};

// Folds bins[from .. from + 2048) (one sign) into `cs`.
void fold_half(uint64_t* b, CarrySave& cs) {
  for (uint32_t i = 0; i < 2048; i += 4) {
    if ((b[i] | b[i + 1] | b[i + 2] | b[i + 3]) == 0) continue;
    for (uint32_t t = i; t < i + 4; ++t) {
      cs.add_bin(t, b[t]);  // zero bins add nothing
      b[t] = 0;
    }
  }
}

}  // namespace

void ExponentBins::fold_into(Limbs& limbs) {
  // Positive and negative bins go into two magnitude registers that only
  // ever grow; the two are combined with the register once at the end.
  CarrySave pos, neg;
  for (int l = 0; l < kLanes; ++l) {
    uint64_t* b = bins_.get() + static_cast<size_t>(l) * kBins;
    b[kPosInfBin] = 0;
    b[kNegInfBin] = 0;
    fold_half(b, pos);
    fold_half(b + 0x800, neg);
  }
  limbs_add(limbs, pos.sum);
  limbs_add(limbs, pos.carries);
  limbs_sub(limbs, neg.sum);
  limbs_sub(limbs, neg.carries);
}

void add_batch(ExactAcc& acc, std::span<const double> xs) {
  const size_t n = xs.size();
  if (n < kMinBatch) {
    for (double x : xs) acc.add(x);
    return;
  }
  acc.count = sat_add(acc.count, n);
  ExponentBins bins;
  const double* x = xs.data();
  for (size_t start = 0; start < n; start += kChunk) {
    const size_t m = std::min(kChunk, n - start);
    const double* c = x + start;
    size_t i = 0;
    for (; i + 4 <= m; i += 4) {
      bins.put(0, c[i]);
      bins.put(1, c[i + 1]);
      bins.put(2, c[i + 2]);
      bins.put(3, c[i + 3]);
    }
    for (; i < m; ++i) bins.put(0, c[i]);
    if (bins.saw_non_finite()) [[unlikely]]
      scan_non_finite(acc, c, m);
    bins.fold_into(acc.limbs);
  }
}

}  // namespace tallix
