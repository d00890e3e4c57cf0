// Whole-register operations, the correctly rounded readout and the byte
// records of ExactAcc / ProductAcc.
#include "exact/acc.h"

#include "exact/nan.h"

namespace tallix {

void ExactAcc::merge(const ExactAcc& other) {
  uint64_t carry = 0;
  for (int i = 0; i < kLimbs; ++i) {
    uint64_t a = limbs[i] + other.limbs[i];
    uint64_t c1 = a < other.limbs[i];
    a += carry;
    uint64_t c2 = a < carry;
    limbs[i] = a;
    carry = c1 | c2;
  }  // the carry out of limbs[33] is discarded: arithmetic is modulo 2^2176
  nan |= other.nan;
  pos_inf |= other.pos_inf;
  neg_inf |= other.neg_inf;
  count = sat_add(count, other.count);
}

bool ExactAcc::try_unmerge(const ExactAcc& other) {
  if (other.any_flag()) return false;
  if (other.count > count) return false;
  uint64_t borrow = 0;
  for (int i = 0; i < kLimbs; ++i) {
    uint64_t a = limbs[i];
    uint64_t b = other.limbs[i];
    uint64_t d = a - b;
    uint64_t b1 = a < b;
    uint64_t b2 = d < borrow;
    limbs[i] = d - borrow;
    borrow = b1 | b2;
  }  // the borrow out of limbs[33] is discarded, mirroring merge's carry
  count -= other.count;
  return true;
}

Limbs ExactAcc::negated() const {
  Limbs out;
  uint64_t carry = 1;
  for (int i = 0; i < kLimbs; ++i) {
    uint64_t v = ~limbs[i] + carry;
    carry = (carry && v == 0) ? 1 : 0;
    out[i] = v;
  }
  return out;
}

namespace {

// Index of the highest set bit of `m`, or -1 when m is zero.
int top_bit(const Limbs& m) {
  for (int i = kLimbs - 1; i >= 0; --i)
    if (m[i]) return i * kLimbBits + (63 - std::countl_zero(m[i]));
  return -1;
}

bool bit_at(const Limbs& m, int i) { return (m[i >> 6] >> (i & 63)) & 1; }

// True when some bit of `m` strictly below bit index `bit` is set. Scans the
// words below the one holding `bit` from the bottom up, then that word.
bool any_below(const Limbs& m, int bit) {
  const int w = bit >> 6;
  for (int i = 0; i < w; ++i)
    if (m[i]) return true;
  const int off = bit & 63;
  return off != 0 && (m[w] & ((uint64_t{1} << off) - 1)) != 0;
}

// Bits lo .. lo+n-1 of `m` (n <= 64), lo >= 0.
uint64_t extract(const Limbs& m, int lo, int n) {
  const int w = lo >> 6, off = lo & 63;
  uint64_t v = m[w] >> off;
  if (off != 0 && w + 1 < kLimbs) v |= m[w + 1] << (64 - off);
  return n >= 64 ? v : (v & ((uint64_t{1} << n) - 1));
}

// 2^k as a binary64, for k in the normal range.
double pow2(int k) { return double_of(static_cast<uint64_t>(k + kExponentBias) << kFractionBits); }

}  // namespace

double round_to_binary(const Limbs& mag, bool negative, BinaryFormat fmt) {
  const int T = top_bit(mag);
  if (T < 0) return 0.0;  // a zero sum reads as +0.0
  // m: index of the lowest bit kept; e: exponent of the result's leading bit.
  const int top_exponent = T - kUnitShift;  // the leading bit of mag weighs 2^top_exponent
  int m, e;
  if (top_exponent >= fmt.emin) {  // normal range
    m = T - fmt.p;
    e = top_exponent;
  } else {  // subnormal range: the lowest kept bit is fixed
    m = fmt.emin - fmt.p + kUnitShift;
    e = fmt.emin;
  }
  uint64_t r = T < m ? 0 : extract(mag, m, T - m + 1);
  if (m > 0 && bit_at(mag, m - 1)) {  // guard bit set: round up unless a tie with r even
    if (any_below(mag, m - 1) || (r & 1)) ++r;
  }
  if (r >> (fmt.p + 1)) {  // carry into a new leading bit
    ++e;
    r >>= 1;
  }
  const uint64_t sign = negative ? kSignBit : 0;
  if (e > fmt.emax) return double_of(sign | kPosInfBits);
  if (fmt.p == kBinary64.p) {
    // r < 2^52 only in the subnormal range, whose pattern is r itself.
    const uint64_t b = r >= kHiddenBit ? (static_cast<uint64_t>(e + kExponentBias) << kFractionBits) | (r - kHiddenBit) : r;
    return double_of(sign | b);
  }
  // Narrower formats: r < 2^(p+1) and 2^(e-p) is a normal binary64, so the
  // product is exact.
  const double v = static_cast<double>(r) * pow2(e - fmt.p);
  return negative ? -v : v;
}

namespace {
double readout(const ExactAcc& a, BinaryFormat fmt) {
  if (a.nan || (a.pos_inf && a.neg_inf)) return kCanonicalNan;
  if (a.pos_inf) return double_of(kPosInfBits);
  if (a.neg_inf) return double_of(kNegInfBits);
  const bool neg = a.is_negative();
  if (!neg) return round_to_binary(a.limbs, false, fmt);
  const Limbs mag = a.negated();
  return round_to_binary(mag, true, fmt);
}
}  // namespace

double value_f64(const ExactAcc& a) { return readout(a, kBinary64); }

std::optional<double> quotient_f64(const ExactAcc& a, uint64_t n) {
  using U128 = unsigned __int128;
  const bool negative = a.is_negative();
  const Limbs mag = negative ? a.negated() : a.limbs;
  const int T = top_bit(mag);
  if (T < 0) return 0.0;  // a zero sum reads as +0.0
  // The value is W 2^s + low units, W the 128 bits from bit s up (its top
  // bit set; shifted up when the value has fewer bits), low < 2^s.
  const int s = T - 127;
  U128 W;
  bool low;
  if (s >= 0) {
    W = (static_cast<U128>(extract(mag, s + 64, 64)) << 64) | extract(mag, s, 64);
    low = any_below(mag, s);
  } else {
    W = ((static_cast<U128>(mag[1]) << 64) | mag[0]) << -s;
    low = false;
  }
  // value / n = 2^s (q + f): q = W / n, 0 <= f = (W mod n + low 2^-s) / n < 1,
  // f zero only when both parts are. q >= 2^127 / n >= 2^63, so at least 11
  // bits of q fall below the 53 kept: the rounding bit and what lies below
  // it (with f) decide the rounding.
  const U128 q = W / n;
  const bool below = W % n != 0 || low;
  const uint64_t q_hi = static_cast<uint64_t>(q >> 64);
  const int bits = q_hi != 0 ? 128 - std::countl_zero(q_hi) : 64 - std::countl_zero(static_cast<uint64_t>(q));
  int drop = bits - 53;
  uint64_t r = static_cast<uint64_t>(q >> drop);
  const U128 rest = q & ((U128{1} << drop) - 1);
  const U128 half = U128{1} << (drop - 1);
  if (rest > half || (rest == half && (below || (r & 1)))) ++r;
  if (r >> 53) {  // carry into a new leading bit
    r >>= 1;
    ++drop;
  }
  // r 2^(drop + s) units of 2^-1074; its leading bit weighs 2^(52 + drop + s - 1074).
  const int scale = drop + s - kUnitShift;
  if (52 + scale < -1022 || 52 + scale > 1023) return std::nullopt;
  const double v = std::ldexp(static_cast<double>(r), scale);
  return negative ? -v : v;
}

float value_f32(const ExactAcc& a) {
  // The binary32 form of kCanonicalNan (+, quiet, payload 0), written out
  // rather than narrowed: processors differ in what narrowing does to a NaN.
  constexpr uint32_t kCanonicalNanF32Bits = 0x7FC00000;
  if (a.nan || (a.pos_inf && a.neg_inf)) return std::bit_cast<float>(kCanonicalNanF32Bits);
  return static_cast<float>(readout(a, kBinary32));  // exact narrowing
}

// ---- Records ---------------------------------------------------------------

void encode_acc(const ExactAcc& a, ByteWriter& w) {
  for (uint64_t limb : a.limbs) w.u64(limb);
  w.u8(static_cast<uint8_t>(a.nan | (a.pos_inf << 1) | (a.neg_inf << 2)));
  w.u64(a.count);
}

void encode_product_acc(const ProductAcc& a, ByteWriter& w) {
  encode_acc(a.acc, w);
  w.u8(a.exactness_lost ? 1 : 0);
}

Bytes encode_acc(const ExactAcc& a) {
  ByteWriter w(kAccRecordSize);
  encode_acc(a, w);
  return w.take();
}

Bytes encode_product_acc(const ProductAcc& a) {
  ByteWriter w(kProductAccRecordSize);
  encode_product_acc(a, w);
  return w.take();
}

bool read_acc(ByteReader& r, ExactAcc& out) {
  ExactAcc a;
  for (uint64_t& limb : a.limbs)
    if (!r.u64(limb)) return false;
  uint8_t flags;
  if (!r.u8(flags) || flags > 7) return false;
  if (!r.u64(a.count)) return false;
  a.nan = flags & 1;
  a.pos_inf = (flags >> 1) & 1;
  a.neg_inf = (flags >> 2) & 1;
  out = a;
  return true;
}

bool read_product_acc(ByteReader& r, ProductAcc& out) {
  ProductAcc p;
  uint8_t lost;
  if (!read_acc(r, p.acc) || !r.u8(lost) || lost > 1) return false;
  p.exactness_lost = lost;
  out = p;
  return true;
}

std::optional<ExactAcc> decode_acc(std::string_view rec) {
  if (rec.size() != kAccRecordSize) return std::nullopt;
  ByteReader r(rec);
  ExactAcc a;
  if (!read_acc(r, a)) return std::nullopt;
  return a;
}

std::optional<ProductAcc> decode_product_acc(std::string_view rec) {
  if (rec.size() != kProductAccRecordSize) return std::nullopt;
  ByteReader r(rec);
  ProductAcc p;
  if (!read_product_acc(r, p)) return std::nullopt;
  return p;
}

}  // namespace tallix
