// Fixed-edge histogram of binary64 values, compared in IEEE 754 total order.
//
// State: n >= 1 edges and n + 1 saturating counts. counts[0] holds values
// below edges[0], counts[i] (0 < i < n) values v with edges[i-1] <= v <
// edges[i], counts[n] values at or above edges[n-1]; NaN values touch no bin
// and are counted in nan_count. The state depends only on the multiset of
// values added, so it has no order to remember.
//
// Edges given to make() are at least two, finite and strictly increasing in
// total order. A decoded histogram keeps its edges exactly as stored (they
// may be unsorted, non-finite or a single edge): the fixed binary search of
// the byte form's definition still yields an index in 0..n, which is the
// defined result.
//
// Two histograms merge only when their edges are identical bit for bit.
//
// Encoded form (encoded_size(n) = 21 + 16n bytes, little-endian): n (u32),
// invalid (u8, 0/1), the n edges as binary64 bit patterns, the n + 1 counts
// (u64), nan_count (u64).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/batch.h"
#include "exact/acc.h"
#include "exact/bytes.h"
#include "exact/total_order.h"

namespace tallix {

// The bin of a value among fixed edges: the fixed binary search over the
// edges' total-order keys, which for edges in non-decreasing order is the
// number of edges at or below the value. Built once from the edges; nothing
// of it is stored in the byte form.
//
// keys[i + 1] is the key of edges[i]; keys[0] = INT64_MIN stands below every
// non-NaN key and INT64_MAX fills the entries after the edges' keys, so that
// for edges in order bin i is exactly the values with keys[i] <= key <
// keys[i + 1].
//
// Edges that are finite and strictly increasing skip most or all of the
// search through a guess computed in binary64,
//     g(x) = trunc(clamp((x - edges[0]) * scale + offset, 0, top)),
// which is non-decreasing in x (each operation is, for a finite positive
// scale; NaNs are counted apart), so it splits the values into cells of
// consecutive bins:
//  - Equal width: scale = (n - 1) / (edges[n-1] - edges[0]), offset 1,
//    top n, kept when every edge e_j is guessed as bin j or j + 1. Then for
//    x in [e_j, e_{j+1}) the guess lies between g(e_j) >= j and g(e_{j+1})
//    <= j + 2, one off the bin j + 1 at most (values below e_0 and above
//    e_{n-1} are bounded the same way by the clamp); one comparison with each
//    neighbouring key corrects it exactly.
//  - Cells: scale = C / (edges[n-1] - edges[0]), offset 0, top C - 1, for C
//    cells (a few per edge). An edge whose cell is below x's lies below x,
//    and one whose cell is above lies above it, so x's bin is between
//    first_bin[c] = #{edges in cells < c} and first_bin[c] + (edges in cell
//    c): a branch-free search of `steps` halvings from first_bin[c] finds it,
//    where 2^steps exceeds the most edges in any cell. Kept when that saves
//    at least two steps of the full search (one pays for the table).
class BinSearch {
 public:
  BinSearch() = default;
  explicit BinSearch(std::span<const double> edges);

  // The bin of x, which is not NaN.
  size_t index(double x) const {
    const int64_t key = total_order_key(x);
    switch (mode_) {
      case Mode::EqualWidth: return corrected(guess(x), key);
      case Mode::Cells: return within_cell(guess(x), key);
      case Mode::Search: break;
    }
    return search(key);
  }

  // Copies of the counts that count() fills in turn, so that runs of values
  // in one bin do not wait on each other's increments.
  static constexpr size_t kCopies = 4;

  // The slot of each value, added up in kCopies arrays of n + 2 counts laid
  // one after another: slot b <= n is bin b, slot n + 1 counts NaNs. No count
  // can overflow: there are fewer values than 2^64.
  void count(std::span<const double> xs, uint64_t* slots) const;

  size_t n() const { return n_; }

 private:
  enum class Mode : uint8_t { Search, EqualWidth, Cells };

  bool try_equal_width(std::span<const double> edges);
  bool try_cells(std::span<const double> edges);
  // The guesses and the keys of x[0..len).
  void guesses(const double* x, size_t len, int64_t* guess_of, int64_t* key_of) const;
  // out[i] = the slot of x[i] by the fixed search, for len values.
  void search_slots(const double* x, size_t len, int64_t* out) const;

  size_t search(int64_t key) const {
    const int64_t* e = keys_.data() + 1;  // the edges' keys
    size_t base = 0;
    for (size_t size = n_; size > 1;) {
      const size_t half = size / 2;
      base = e[base + half] <= key ? base + half : base;
      size -= half;
    }
    return base + (e[base] <= key);
  }
  size_t guess(double x) const {
    double t = (x - origin_) * scale_ + offset_;
    t = t > 0.0 ? t : 0.0;  // a NaN becomes 0 (its bin is not used)
    t = t < top_ ? t : top_;
    return static_cast<size_t>(t);
  }
  size_t corrected(size_t i, int64_t key) const {
    i -= key < keys_[i];
    i += keys_[i + 1] <= key;
    return i;
  }
  size_t within_cell(size_t cell, int64_t key) const {
    size_t base = first_bin_[cell];
    for (size_t h = size_t{1} << steps_ >> 1; h > 0; h >>= 1) base += keys_[base + h] <= key ? h : 0;
    return base;
  }

  size_t n_ = 0;
  std::vector<int64_t> keys_;  // INT64_MIN, the n edges' keys, INT64_MAX (one or more)
  Mode mode_ = Mode::Search;
  double origin_ = 0.0, scale_ = 0.0, offset_ = 0.0, top_ = 0.0;
  std::vector<uint32_t> first_bin_;  // per cell (Mode::Cells)
  unsigned steps_ = 0;
};

struct Histogram {
  // The edges never change after creation: the bin search is built from
  // them by make() and decode().
  std::vector<double> edges;     // n >= 1
  std::vector<uint64_t> counts;  // n + 1, bin 0 first
  uint64_t nan_count = 0;
  bool invalid = false;          // set only by decode; blocks counts() and quantiles

  static constexpr size_t kHeaderSize = 5;  // n (u32) + invalid (u8)
  // Bytes of the encoded form with n edges: the header, n edges, n + 1
  // counts and nan_count, 8 bytes each.
  static constexpr uint64_t encoded_size(uint64_t n) { return kHeaderSize + 8 * n + 8 * (n + 1) + 8; }

  // A new histogram over `edges`, or nullopt unless there are at least two,
  // all finite and strictly increasing in total order.
  static std::optional<Histogram> make(std::span<const double> edges);

  // Bin of x (not NaN) by the fixed binary search: for sorted edges it is the
  // number of edges <= x.
  size_t bin_index(double x) const { return search_.index(x); }

  void add(double x) {
    if (x != x) {
      sat_inc(nan_count);
      return;
    }
    sat_inc(counts[bin_index(x)]);
  }

  // Adds the counts and the NaN count of `o` bin by bin (saturating), so
  // that merging partial histograms gives the histogram of all their values.
  // Refused, changing nothing, when either side is invalid or when the edges
  // are not the same bit patterns in the same order.
  enum class Merge { Done, Invalid, EdgesDiffer };
  Merge merge(const Histogram& o);

  // add(x) for each x: the same state. Throws std::bad_alloc, changing
  // nothing, when its scratch counts cannot be had.
  void add_all(std::span<const double> xs);

  // Saturating sum of every bin, outer bins included, NaNs excluded.
  uint64_t total() const;

  // The edges (lower, upper) of the bin holding the q-quantile, or nullopt
  // when invalid, q outside [0, 1], nothing counted, the total (or a bin)
  // saturated, or the quantile falls in an outer bin.
  std::optional<std::pair<double, double>> quantile_bounds(double q) const;

  // nullopt only when n does not fit the 4-byte count of the record.
  std::optional<Bytes> encode() const;

  // Rejects a record shorter than the header, with an invalid byte above 1,
  // with n = 0, or whose length is not exactly encoded_size(n). Nothing is
  // allocated before the length has been checked.
  static std::optional<Histogram> decode(std::string_view rec);

 private:
  BinSearch search_;
};

// The batch entry (engine/batch.h: forms): h.add(x) for each x.
void add_all(Histogram& h, std::span<const double> xs);
// A histogram with the same edges and no values; its counts join the target
// whatever the target's validity (as add() counts them).
Histogram zero_like(const Histogram& h);
void absorb(Histogram& target, const Histogram& part);

}  // namespace tallix
