#include "states/hist.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "cpu/kernel_level.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace tallix {

namespace {

bool finite(double x) { return (bits_of(x) & ~kSignBit) < kPosInfBits; }

// A guess keeps the order of the values only with a finite positive scale:
// a zero scale (edges spanning more than the binary64 range) would make an
// infinite value's guess 0 * inf = NaN.
bool usable_scale(double scale) { return scale > 0.0 && finite(scale); }

// Values whose slots are found in one go before they are counted.
constexpr size_t kChunk = 256;
// The search advances this many values in step, so their loads overlap.
constexpr size_t kGroup = 8;
// Guesses are converted through 32-bit integers, and cells hold 32-bit bins.
constexpr size_t kMaxGuessedEdges = INT32_MAX;
// Cells per edge tried for uneven edges, and the most cells (64 KiB of
// first bins).
constexpr size_t kCellsPerEdge[] = {4, 16};
constexpr size_t kMaxCells = size_t{1} << 14;

#if defined(__x86_64__) && defined(__GNUC__)
// The kernels below compute, four values to a vector, exactly what the
// scalar code computes: the same binary64 operations in the same order (MAXPD
// and MINPD pick their second operand on a NaN or a tie, as the scalar
// conditionals do) and the same keys. Table look-ups stay scalar: gathers are
// slow on many processors.

__attribute__((target("avx2"))) inline __m256i keys_of(__m256d v) {
  const __m256i b = _mm256_castpd_si256(v);
  const __m256i negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), b);
  return _mm256_xor_si256(b, _mm256_srli_epi64(negative, 1));
}

// The guesses and the keys of x[0..len) (len a multiple of 4).
__attribute__((target("avx2"))) void guesses_avx2(const double* x, size_t len, double origin, double scale,
                                                  double offset, double top, int64_t* guess, int64_t* key) {
  const __m256d o = _mm256_set1_pd(origin), sc = _mm256_set1_pd(scale), off = _mm256_set1_pd(offset),
                zero = _mm256_setzero_pd(), hi = _mm256_set1_pd(top);
  for (size_t i = 0; i < len; i += 4) {
    const __m256d v = _mm256_loadu_pd(x + i);
    __m256d t = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(v, o), sc), off);
    t = _mm256_min_pd(_mm256_max_pd(t, zero), hi);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(guess + i), _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(t)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(key + i), keys_of(v));
  }
}
#endif

}  // namespace

BinSearch::BinSearch(std::span<const double> edges) : n_(edges.size()) {
  keys_.assign(n_ + 2, INT64_MAX);
  keys_[0] = INT64_MIN;
  for (size_t i = 0; i < n_; ++i) keys_[i + 1] = total_order_key(edges[i]);
  if (n_ < 2 || n_ > kMaxGuessedEdges || !std::all_of(edges.begin(), edges.end(), finite)) return;
  for (size_t i = 1; i < n_; ++i)
    if (keys_[i] >= keys_[i + 1]) return;
  if (!try_equal_width(edges)) try_cells(edges);
}

bool BinSearch::try_equal_width(std::span<const double> edges) {
  origin_ = edges[0];
  scale_ = static_cast<double>(n_ - 1) / (edges[n_ - 1] - edges[0]);
  offset_ = 1.0;
  top_ = static_cast<double>(n_);
  if (!usable_scale(scale_)) return false;
  for (size_t j = 0; j < n_; ++j) {
    const size_t g = guess(edges[j]);
    if (g != j && g != j + 1) return false;
  }
  mode_ = Mode::EqualWidth;
  return true;
}

bool BinSearch::try_cells(std::span<const double> edges) {
  // The full search takes bit_width(n - 1) halvings and a last comparison.
  const unsigned search_steps = static_cast<unsigned>(std::bit_width(n_ - 1)) + 1;
  unsigned best_steps = search_steps;
  size_t best_cells = 0;
  for (size_t per_edge : kCellsPerEdge) {
    const size_t cells = std::min(kMaxCells, per_edge * n_);
    origin_ = edges[0];
    scale_ = static_cast<double>(cells) / (edges[n_ - 1] - edges[0]);
    offset_ = 0.0;
    top_ = static_cast<double>(cells - 1);
    if (!usable_scale(scale_)) return false;
    // Edges per cell; the cells of the edges are non-decreasing.
    size_t most = 0;
    for (size_t j = 0, run = 0; j < n_; ++j) {
      run = (j > 0 && guess(edges[j]) == guess(edges[j - 1])) ? run + 1 : 1;
      most = std::max(most, run);
    }
    const unsigned steps = static_cast<unsigned>(std::bit_width(most));  // 2^steps > most
    if (steps < best_steps) {
      best_steps = steps;
      best_cells = cells;
    }
  }
  if (best_steps + 1 >= search_steps) return false;  // the table load would eat the saving
  const size_t cells = best_cells;
  scale_ = static_cast<double>(cells) / (edges[n_ - 1] - edges[0]);
  top_ = static_cast<double>(cells - 1);
  first_bin_.assign(cells, 0);
  // first_bin[c] = number of edges in cells below c.
  for (size_t j = 0; j < n_; ++j) {
    const size_t c = guess(edges[j]);
    if (c + 1 < cells) ++first_bin_[c + 1];
  }
  for (size_t c = 1; c < cells; ++c) first_bin_[c] += first_bin_[c - 1];
  steps_ = best_steps;
  // The search in a cell reads up to 2^steps keys past its first bin.
  keys_.resize(n_ + 1 + std::max<size_t>(1, size_t{1} << steps_), INT64_MAX);
  mode_ = Mode::Cells;
  return true;
}

namespace {

// ++copy[i % kCopies][slot_of(i)] for i < len.
template <class SlotOf>
inline void tally(size_t len, uint64_t* const* copy, SlotOf slot_of) {
  constexpr size_t kCopies = BinSearch::kCopies;
  size_t i = 0;
  for (; i + kCopies <= len; i += kCopies)
    for (size_t c = 0; c < kCopies; ++c) ++copy[c][slot_of(i + c)];
  for (; i < len; ++i) ++copy[0][slot_of(i)];
}

}  // namespace

void BinSearch::guesses(const double* x, size_t len, int64_t* guess_of, int64_t* key_of) const {
  size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (kernel_level() >= KernelLevel::kAvx2) {
    i = len - len % 4;
    guesses_avx2(x, i, origin_, scale_, offset_, top_, guess_of, key_of);
  }
#endif
  for (; i < len; ++i) {
    guess_of[i] = static_cast<int64_t>(guess(x[i]));
    key_of[i] = total_order_key(x[i]);
  }
}

void BinSearch::search_slots(const double* x, size_t len, int64_t* out) const {
  const size_t nan_slot = n_ + 1;
  // The fixed search, kGroup values in step so that their loads overlap.
  const int64_t* e = keys_.data() + 1;
  size_t i = 0;
  for (; i + kGroup <= len; i += kGroup) {
    int64_t key[kGroup];
    size_t base[kGroup];
    for (size_t g = 0; g < kGroup; ++g) {
      key[g] = total_order_key(x[i + g]);
      base[g] = 0;
    }
    for (size_t size = n_; size > 1;) {
      const size_t half = size / 2;
      for (size_t g = 0; g < kGroup; ++g) base[g] = e[base[g] + half] <= key[g] ? base[g] + half : base[g];
      size -= half;
    }
    for (size_t g = 0; g < kGroup; ++g) {
      const size_t bin = base[g] + (e[base[g]] <= key[g]);
      out[i + g] = static_cast<int64_t>(is_nan_key(key[g]) ? nan_slot : bin);
    }
  }
  for (; i < len; ++i) out[i] = static_cast<int64_t>(x[i] != x[i] ? nan_slot : index(x[i]));
}

void BinSearch::count(std::span<const double> xs, uint64_t* slots) const {
  const size_t nan_slot = n_ + 1, stride = n_ + 2;
  uint64_t* copy[kCopies];
  for (size_t c = 0; c < kCopies; ++c) copy[c] = slots + c * stride;
  int64_t a[kChunk], b[kChunk];
  for (size_t start = 0; start < xs.size(); start += kChunk) {
    const double* x = xs.data() + start;
    const size_t len = std::min(kChunk, xs.size() - start);
    // Guesses and keys first, then the bin from each guess.
    auto from_guesses = [&](auto bin_of) {
      guesses(x, len, a, b);
      tally(len, copy, [&](size_t i) {
        const size_t bin = bin_of(static_cast<size_t>(a[i]), b[i]);
        return is_nan_key(b[i]) ? nan_slot : bin;
      });
    };
    switch (mode_) {
      case Mode::EqualWidth:
        from_guesses([this](size_t g, int64_t key) { return corrected(g, key); });
        break;
      case Mode::Cells:
        from_guesses([this](size_t g, int64_t key) { return within_cell(g, key); });
        break;
      case Mode::Search:
        search_slots(x, len, a);
        tally(len, copy, [&](size_t i) { return static_cast<size_t>(a[i]); });
        break;
    }
  }
}

std::optional<Histogram> Histogram::make(std::span<const double> edges) {
  if (edges.size() < 2) return std::nullopt;
  for (size_t i = 0; i < edges.size(); ++i) {
    if (!finite(edges[i])) return std::nullopt;
    if (i > 0 && !total_less(edges[i - 1], edges[i])) return std::nullopt;
  }
  Histogram h;
  h.edges.assign(edges.begin(), edges.end());
  h.counts.assign(edges.size() + 1, 0);
  h.search_ = BinSearch(h.edges);
  return h;
}

Histogram::Merge Histogram::merge(const Histogram& o) {
  if (invalid || o.invalid) return Merge::Invalid;
  if (o.edges.size() != edges.size()) return Merge::EdgesDiffer;
  for (size_t i = 0; i < edges.size(); ++i)
    if (bits_of(edges[i]) != bits_of(o.edges[i])) return Merge::EdgesDiffer;
  for (size_t i = 0; i < counts.size(); ++i) counts[i] = sat_add(counts[i], o.counts[i]);
  nan_count = sat_add(nan_count, o.nan_count);
  return Merge::Done;
}

void Histogram::add_all(std::span<const double> xs) {
  const size_t n = edges.size();
  const size_t stride = n + 2;
  // Below a few values per slot the scratch counts cost more than they save.
  if (xs.size() < 4 * BinSearch::kCopies * stride) {
    for (double x : xs) add(x);
    return;
  }
  std::vector<uint64_t> slots(BinSearch::kCopies * stride, 0);
  search_.count(xs, slots.data());
  for (size_t b = 0; b <= n + 1; ++b) {
    uint64_t sum = 0;  // at most xs.size() < 2^64
    for (size_t c = 0; c < BinSearch::kCopies; ++c) sum += slots[c * stride + b];
    uint64_t& target = b <= n ? counts[b] : nan_count;
    target = sat_add(target, sum);
  }
}

uint64_t Histogram::total() const {
  uint64_t t = 0;
  for (uint64_t c : counts) t = sat_add(t, c);
  return t;
}

std::optional<std::pair<double, double>> Histogram::quantile_bounds(double q) const {
  if (invalid) return std::nullopt;
  if (!(q >= 0.0 && q <= 1.0)) return std::nullopt;  // NaN fails too
  const uint64_t tot = total();
  if (tot == 0) return std::nullopt;
  // A saturated bin saturates the total too; either way the ranks are lost.
  if (saturated(tot)) return std::nullopt;
  // One rounding for the conversion, one for the product, then the ceiling.
  const double scaled = std::ceil(static_cast<double>(tot) * q);
  uint64_t rank;
  if (scaled < 0.0)
    rank = 0;
  else if (scaled >= 0x1p64)
    rank = kCountMax;
  else
    rank = static_cast<uint64_t>(scaled);
  const uint64_t target = rank == 0 ? 1 : std::min(rank, tot);
  const size_t n = edges.size();
  size_t k = 0;
  uint64_t running = 0;
  for (; k < counts.size(); ++k) {
    running = sat_add(running, counts[k]);
    if (running >= target) break;
  }
  // The running sum reaches the (saturating) total at the last bin at the latest.
  if (k == 0 || k >= n) return std::nullopt;
  return std::pair{edges[k - 1], edges[k]};
}

std::optional<Bytes> Histogram::encode() const {
  const uint64_t n = edges.size();
  if (n > UINT32_MAX) return std::nullopt;
  ByteWriter w(encoded_size(n));
  w.u32(static_cast<uint32_t>(n));
  w.u8(invalid ? 1 : 0);
  for (double e : edges) w.f64(e);
  for (uint64_t c : counts) w.u64(c);
  w.u64(nan_count);
  return w.take();
}

std::optional<Histogram> Histogram::decode(std::string_view rec) {
  ByteReader r(rec);
  uint32_t n32;
  uint8_t inv;
  if (!r.u32(n32) || !r.u8(inv)) return std::nullopt;
  if (inv > 1) return std::nullopt;
  if (n32 == 0) return std::nullopt;
  // 64-bit arithmetic: encoded_size(2^32 - 1) cannot overflow.
  const uint64_t n = n32;
  if (static_cast<uint64_t>(rec.size()) != encoded_size(n)) return std::nullopt;
  Histogram h;
  h.invalid = inv == 1;
  h.edges.resize(n);
  h.counts.resize(n + 1);
  for (double& e : h.edges) r.f64(e);
  for (uint64_t& c : h.counts) r.u64(c);
  r.u64(h.nan_count);
  h.search_ = BinSearch(h.edges);
  return h;
}

void add_all(Histogram& h, std::span<const double> xs) { h.add_all(xs); }

Histogram zero_like(const Histogram& h) {
  Histogram part = h;
  std::fill(part.counts.begin(), part.counts.end(), uint64_t{0});
  part.nan_count = 0;
  return part;
}

void absorb(Histogram& target, const Histogram& part) {
  for (size_t i = 0; i < target.counts.size(); ++i) target.counts[i] = sat_add(target.counts[i], part.counts[i]);
  target.nan_count = sat_add(target.nan_count, part.nan_count);
}

}  // namespace tallix
