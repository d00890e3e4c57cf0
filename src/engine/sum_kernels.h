// The vector kernels of the summation engine (sum_engine.h), one table per
// instruction set, chosen once per process at run time.
//
// Narrow blocks. Most blocks of real data span few binades. Such a block is
// summed with plain double additions that are exact, and only its totals go
// into the exact register. Let a block hold at most 2^kG values (kG =
// kNarrowLog2), each either zero or normal with a biased exponent in the
// window [L, G], so that every magnitude is below 2^a (a = G - 1022) and
// every value is a multiple of g = 2^(b - 53) (b = L - 1022).
//   - Split: with S = 2^(a + kG + 1) (so |x| < 2^a = S / 2^(kG + 1)),
//     q = (S + x) - S is computed exactly (Sterbenz: S + x rounds into
//     [S/2, 2 S]) and is a multiple of u = S * 2^-53 (S and every double in
//     [S/2, 2 S] are); r = x - q = (x + S) - fl(x + S) is the rounding error
//     of one addition, hence a double, and computed exactly, with |r| <= u
//     (half an ulp of fl(S + x) < 2 S). So x = q + r exactly.
//   - High parts: |q| <= 2^a + u, so q = j u with integer |j| <= 2^(52 - kG)
//     + 1, and any sum of at most 2^kG of them is i u with |i| <= 2^52 + 2^kG
//     < 2^53: every partial sum is a double, so every addition is exact.
//   - Low parts: r is a multiple of g (x is, and q is since u >= g), and any
//     sum of at most 2^kG of them is below 2^kG u <= 2^53 g in magnitude
//     provided b >= a + 2 kG - 52: again every partial sum is a double.
// Hence, when the window spans at most 52 - 2 kG = 30 binades below G (and S
// is finite), Q = sum q and R = sum r are exact in any order of addition,
// and Q + R = sum x. Adding Q and R to the exact register adds exactly
// sum x.
//
// The kernels do not test a block and then sum it: they read each value
// once, test it against a window guessed from earlier blocks, sum the values
// inside the window and hand every other value (outside the window, too
// small, subnormal, infinite or NaN) back as an exception, in input order.
// A wrong guess therefore costs speed only: the caller adds the exceptions
// by another exact route. Tables without mask registers sum a block first
// and test its range once at the end (sum_kernels.inc); a block that fails
// that test is read and summed a second time with a test per value, and only
// that second pass counts, so each element still enters the result through
// exactly one read.
// Products a*b enter as their rounded value p and error e = fma(a, b, -p),
// each stream split and summed as above. p's window spans kProductSpan = 29
// binades below its top Gp (bottom Lp = Gp - 29), and e needs no test of
// its own:
//   - |e| <= 2^-53 |p| (half an ulp of a normal p), so e lies below the top
//     Ge = Gp - 53 of e's split, whose low parts are then at most u_e =
//     2^(Ge - 1063) = 2^(Gp - 1116) each, 2^(Gp - 1105) for 2^kG of them;
//   - e is a multiple of the exact product's last bit, and a product of two
//     53-bit significands has fewer than 107 bits, so that bit is at least
//     |a*b| 2^-106, and |a*b| >= 2^(Lp - 1023) (1 - 2^-53): every e is a
//     multiple of g = 2^(Lp - 1129) = 2^(Gp - 1158). The low parts' sums stay
//     within 2^53 g: every partial sum is a double.
//
// Cross sums. When the ranges of two columns of a block are known before
// their products are summed (their smallest nonzero and largest magnitudes,
// no subnormal or non-finite value), so are the products' bounds: rounding
// is monotonic, so every nonzero p = fl(a*b) lies between fl(min_a min_b)
// and fl(max_a max_b). When those bounds fit one window of products, no
// product needs a test, and each stream is summed against a running total
// instead of a fixed splitter: with s_0 = S and s' = fl(s + x), h = s' - s
// is exact (Sterbenz: s and s' stay within a factor of two of each other)
// and r = x - h is the rounding error of that addition, a double, computed
// exactly. A lane takes at most 2^(kG - 1) values (blocks of at most 2^kG,
// two lanes or more), so |s - S| < 2^(kG - 1) (2^a + u) < S/4 + 2^(kG - 1) u:
// every total stays in [S/2, 2 S), its ulp is at most 2u, so |r| <= u, and r
// is a multiple of g (x and h are: s is a multiple of u/2 >= g). Hence, as
// above, the sums of r are exact in any order, each lane's s - S (the sum of
// its h, by Sterbenz again) is a multiple of u/2 below 2^52 u and their sum
// is exact too. Four operations per stream and value instead of five.
//
// Spread blocks. A block whose values span more binades than one window is
// summed in several levels against running totals, each level taking the
// rounding errors of the one above: level l starts from the splitter S_l =
// S 2^(-kLevelDrop l) (S as above), and each value x_0 = x passes down as
// t' = fl(t_l + x_l), x_(l+1) = x_l - (t' - t_l), both exact as in the cross
// sums, with |x_(l+1)| <= S_l 2^-53 < S_(l+1) / 2^(kG + 1), the bound that
// level l + 1 needs; what leaves the last level is added to a residual sum.
// Each level's totals are exact, as above. Every x_l is a multiple of g, the
// granularity of the block (the totals of a level are multiples of its
// ulp, itself a multiple of g or below it, in which case that ulp serves as
// g below), so the residual sums are exact when 2^kG S_L 2^-53 <= 2^53 g:
// L levels take values spanning levels_span(L) = 40 L - 10 binades below G
// (L = 1 is the narrow window). Products take one binade less, as their
// errors need it (kProductSpan). The kernels sum a block untested and test
// its range at the end, as above; a block that fails goes another route,
// whose read alone counts. The engine keeps every splitter normal
// (levels_fit).
//
// Every kernel reads x[0 .. m) (or a[i], b[i]) with m <= kNarrowBlock and
// writes at most m exceptions plus kExceptionSlack scratch slots past the
// last one. A guess of 0 asks the kernel to guess from its first values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exact/acc.h"

namespace tallix {

inline constexpr int kNarrowLog2 = 11;
inline constexpr size_t kNarrowBlock = size_t{1} << kNarrowLog2;  // values per narrow block
inline constexpr uint64_t kMaxNarrowE = 2046 - (kNarrowLog2 + 2);  // keeps S finite
inline constexpr uint64_t kMaxNarrowSpan = 52 - 2 * kNarrowLog2;   // binades below G: 30
inline constexpr uint64_t kProductSpan = kMaxNarrowSpan - 1;        // for products: their errors need one more
inline constexpr uint64_t kExactProductMinE = 54;   // biased exponent of 2^-969 (kExactProductMin)
inline constexpr uint64_t kErrorBelowProduct = 53;  // |e| <= 2^-53 |p|
// A normal factor is M 2^(E - 1) units of 2^-1074, so the product of two is
// (Ma Mb) 2^(Ea + Eb - kProductPosBias) units of 2^-1074.
inline constexpr uint64_t kProductPosBias = 2 + 1074;
inline constexpr uint64_t kGuessHeadroom = 2;       // binades a guess leaves above the largest value seen
inline constexpr uint64_t kDefaultGuessE = 1023 + kGuessHeadroom;  // when nothing nonzero was seen
inline constexpr size_t kExceptionSlack = 8;        // one vector of scratch past the exceptions
inline constexpr size_t kPrefetchBytes = 2048;      // how far ahead streaming loops ask for memory

inline constexpr uint64_t kAbsMask = ~kSignBit;
inline constexpr uint64_t kExpMask = kPosInfBits;  // the exponent field's bits
inline constexpr uint64_t kLow32 = 0xFFFFFFFF;     // the low piece of a value in the bins

// Levels of a spread block: the binades between two levels' splitters, and
// the most levels a block takes.
inline constexpr uint64_t kLevelDrop = 52 - kNarrowLog2 - 1;  // 40
inline constexpr int kMaxLevels = 6;
// The binades below its top that L levels take for values.
inline constexpr uint64_t levels_span(int L) {
  return kLevelDrop * static_cast<uint64_t>(L) - (kLevelDrop - kMaxNarrowSpan);
}
// Whether L levels from top exponent G (clamped as window_below clamps it)
// keep every splitter well inside the normal range.
inline constexpr bool levels_fit(uint64_t G, int L) {
  return L >= 1 && L <= kMaxLevels && G >= kLevelDrop * static_cast<uint64_t>(L - 1) + 51;
}

// A window of biased exponents [lo, hi], as the kernels test it on
// magnitude bits: lo_bits <= |x| bits < end_bits, or x zero.
struct Window {
  uint64_t lo_bits;   // lo << 52
  uint64_t end_bits;  // (hi + 1) << 52
  double splitter;    // S for the narrow split, 2^(hi - 1023 + kNarrowLog2 + 2)
};

// The window with top exponent G (clamped to [floor, kMaxNarrowE]) reaching
// `span` binades down, but not below floor (>= 1: no subnormals).
inline Window window_below(uint64_t G, uint64_t floor, uint64_t span = kMaxNarrowSpan) {
  if (G > kMaxNarrowE) G = kMaxNarrowE;
  if (G < floor) G = floor;
  const uint64_t lo = G - floor > span ? G - span : floor;
  Window w;
  w.lo_bits = lo << 52;
  w.end_bits = (G + 1) << 52;
  uint64_t s = (G + kNarrowLog2 + 2) << 52;
  __builtin_memcpy(&w.splitter, &s, sizeof s);
  return w;
}

// The guess for a stream whose largest finite magnitude so far has the bits
// max_bits (0: nothing nonzero seen).
inline uint64_t guess_from(uint64_t max_bits) {
  if (max_bits == 0) return kDefaultGuessE;
  const uint64_t e = max_bits >> 52;
  return e + kGuessHeadroom > kMaxNarrowE ? kMaxNarrowE : e + kGuessHeadroom;
}

// What a narrow kernel found in one block: for each stream, the sums of the
// high and low parts of the values inside its window (exact), and the
// largest magnitude bits inside the window of the streams that guide the
// next guess.
struct NarrowSums {
  double q[3] = {0, 0, 0};
  double r[3] = {0, 0, 0};
  uint64_t max_bits[2] = {0, 0};
};

// A narrow kernel's answer when the first values of a block without a guess
// span more binades than the most levels take (sum_kernels.h).
// The spans above which each kernel declines: those of the most levels of
// values, of products (one binade less) and of the values whose squares go
// with them.
inline constexpr size_t kDeclined = ~size_t{0};
inline constexpr uint64_t kDeclineSpan = levels_span(kMaxLevels);
inline constexpr uint64_t kDeclineProductSpan = levels_span(kMaxLevels) - 1;
inline constexpr int kMaxSquareLevelsX = 3;
inline constexpr uint64_t kDeclineSquareSpan = levels_span(kMaxSquareLevelsX);

// Values per classification pass of the exponent bins.
inline constexpr size_t kClassifyBlock = 512;
// Values per preparation pass of the product table.
inline constexpr size_t kTableBlock = 512;

struct SumKernels {
  const char* name;

  // Values: one stream. max_bits[0]: the largest in-window magnitude.
  // Returns the number of exceptions written to exc; or, when the guess is 0
  // and the values it is taken from span more than kDeclineSpan binades (no
  // window nor levels would serve them), kDeclined, having summed nothing
  // and written nothing: the caller adds the block by another route.
  size_t (*narrow_values)(const double* x, size_t m, uint64_t guess, NarrowSums* out, double* exc);

  // Products of pairs: stream 0 the products p, stream 1 their errors e
  // (split 53 binades below p's window). max_bits[0]: the largest in-window
  // |p|.
  // Exceptional pairs are written to exc_a and exc_b. Declines as
  // narrow_values does, when guess_p is 0 and the first products span more
  // than kDeclineProductSpan binades.
  size_t (*narrow_products)(const double* a, const double* b, size_t m, uint64_t guess_p, NarrowSums* out,
                            double* exc_a, double* exc_b);

  // A value x and its square: stream 0 the values, 1 the squares p = x*x, 2
  // their errors. max_bits: the largest in-window |x| and |p|. An exception
  // is a value x outside its window or whose square is outside its own (and,
  // in tables that test a block after summing it, any small value whose
  // square lies within a binade of the bottom of the squares' window).
  // Declines as narrow_values does, when guess_x is 0 and the first values
  // span more than kDeclineSquareSpan binades.
  size_t (*narrow_squares)(const double* x, size_t m, uint64_t guess_x, uint64_t guess_p, NarrowSums* out,
                           double* exc);

  // Exponent bins: for each of x[0 .. m), m <= kClassifyBlock, the byte
  // offset of its row (16 E for the biased exponent E) and its signed
  // significand v = lo + hi 2^32 as two signed 32-bit pieces in one word,
  // pieces[i] = hi 2^32 + (lo modulo 2^32), lo being v's low half read as
  // signed (-2^31 <= lo < 2^31); bit g of *groups set for each group of 32
  // rows touched; and the pieces added to the row (two words, 16-byte
  // aligned) at byte offset offset[i] of rows: lo to its first word and hi
  // to its second, modulo 2^64. Returns true if some value was infinite or
  // NaN (row 2047, whose sums mean nothing).
  bool (*classify_scatter)(const double* x, size_t m, uint64_t* offset, uint64_t* pieces, uint64_t* groups,
                           uint64_t* rows);

  // Product table: for each pair i < m <= kTableBlock of normal factors
  // whose product a*b = (Ma Mb) 2^pos units of 2^-1074 (sum_kernels.inc)
  // has 1 <= pos <= kMaxTablePos (so that 2^-969 <= |a*b| and a*b rounds
  // to a finite value), the exact product a*b = sm[i] * mb[i] * 2^(8 r)
  // units of 2^-1074 where row[i] = 16 r (the byte offset of row r), with
  // |sm[i]| < 2^60 and mb[i] < 2^53. Other pairs get sm[i] = 0 and go to
  // exc_a/exc_b, except a zero factor times a finite one (which adds
  // nothing). rows[0] is lowered and rows[1] raised to cover the rows r
  // of the pairs in range. Returns the number of exceptional pairs.
  size_t (*prepare_products)(const double* a, const double* b, size_t m, int64_t* sm, uint64_t* mb,
                             uint64_t* row, uint16_t* rows, double* exc_a, double* exc_b);

  // The smallest nonzero (0: none) and the largest magnitude bits of x[0 ..
  // m) (a NaN's bits are the largest).
  void (*column_range)(const double* x, size_t m, uint64_t* lo, uint64_t* hi);

  // For each j < k, the products a[i] * b[j][i], i < m <= kNarrowBlock, as
  // the streams p and e of narrow_products, each summed against its running
  // total (the cross sums above) from the splitters sp[j] (p) and se[j] (e).
  // Precondition: every product of the block lies in the window of its
  // pair's sp[j] (or has a zero factor). out[4 j .. 4 j + 3]: the sums of
  // the high and of the low parts of p, then of e, each exact. Unless sx is
  // 0, also column a's values, a value stream from the splitter sx (every
  // value in its window) whose two sums go to sum_out[0 .. 1].
  void (*cross_sums)(const double* a, const double* const* b, size_t k, size_t m, const double* sp, const double* se,
                     double sx, double* out, double* sum_out);

  // Spread blocks (above), levels_fit(G, levels) for each stream. Each
  // returns true when every value (product, square) of the block lay in the
  // window of its levels, with sums[0 .. levels] for each stream in turn:
  // the totals of its levels, then its residual sum, each exact. Whatever
  // the outcome, range[0] gets the largest magnitude's bits and range[1]
  // those of the smallest nonzero one, both on their high halves (low 32
  // bits zero; range[1] at least 2^63 when none, 0 when a product of
  // nonzero factors was zero).
  //   values: one stream, window of top G;
  //   products: p (window of top Gp, one binade less) and e (kErrorBelowProduct
  //     below), the range p's;
  //   squares: x (top Gx, lx levels), then p and e (top Gp, lp levels), the
  //     range x's. lx <= kMaxSquareLevelsX.
  bool (*spread_values)(const double* x, size_t m, uint64_t G, int levels, double* sums, uint64_t* range);
  bool (*spread_products)(const double* a, const double* b, size_t m, uint64_t Gp, int levels, double* sums,
                          uint64_t* range);
  bool (*spread_squares)(const double* x, size_t m, uint64_t Gx, int lx, uint64_t Gp, int lp, double* sums,
                         uint64_t* range);
};

// Rows of the product table: a product's bit position 1 .. kMaxTablePos in
// steps of 8.
inline constexpr uint64_t kMaxTablePos = 1992;
inline constexpr size_t kTableRows = 256;
static_assert(kMaxTablePos / 8 < kTableRows);
inline constexpr uint16_t kNoRow = 0xFFFF;  // above every row: the start of a smallest-row search

// The kernels of the kernel level in use (cpu/kernel_level.h: the best
// instruction set of this machine, or the one TALLIX_KERNELS names), chosen
// on first use.
const SumKernels& sum_kernels();

// Each table, or nullptr where this build or machine lacks it
// (machine_runs()).
const SumKernels* generic_kernels();
const SumKernels* avx2_kernels();
const SumKernels* avx512_kernels();

}  // namespace tallix
