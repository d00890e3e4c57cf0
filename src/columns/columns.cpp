#include "columns/columns.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <type_traits>

#include "cpu/kernel_level.h"
#include "exact/invariant.h"

namespace tallix {

size_t elem_size(Elem e) {
  switch (e) {
    case Elem::F64:
    case Elem::I64:
    case Elem::U64:
      return 8;
    case Elem::F32:
    case Elem::I32:
    case Elem::U32:
      return 4;
    case Elem::F16:
    case Elem::I16:
    case Elem::U16:
      return 2;
    case Elem::I8:
    case Elem::U8:
    case Elem::Bool:
      return 1;
    case Elem::LongDouble:
      return sizeof(long double);
    case Elem::Bits:
      return 0;
  }
  return 0;
}

bool Chunk::in_place() const {
  return elem == Elem::F64 && !swapped && stride == static_cast<ptrdiff_t>(sizeof(double)) &&
         reinterpret_cast<uintptr_t>(base) % alignof(double) == 0;
}

Column::Column(std::span<const double> v) {
  append(Chunk{v.data(), static_cast<ptrdiff_t>(sizeof(double)), v.size(), Elem::F64, false, 0});
}

Column& Column::operator=(const Column& o) {
  if (this != &o) {
    first_ = o.first_;
    more_ = o.more_;
    n_ = o.n_;
  }
  return *this;
}

void Column::append(const Chunk& c) {
  if (c.n == 0) return;
  if (n_ == 0) {
    first_ = c;
  } else {
    if (more_.empty()) more_.push_back(first_);
    more_.push_back(c);
  }
  n_ += c.n;
}

std::optional<std::span<const double>> Column::in_place() const {
  if (n_ == 0) return std::span<const double>();
  if (!more_.empty() || !first_.in_place()) return std::nullopt;
  return std::span<const double>(static_cast<const double*>(first_.base), n_);
}

std::vector<double> Column::values() const {
  std::vector<double> v(n_);
  size_t at = 0;
  for (const Chunk& c : chunks()) {
    read_chunk(c, 0, c.n, v.data() + at);
    at += c.n;
  }
  return v;
}

Table Table::of_rows(const double* v, size_t n, size_t width) {
  Table t;
  t.width = width;
  t.n = n;
  t.columns.resize(width);
  const ptrdiff_t row = static_cast<ptrdiff_t>(width * sizeof(double));
  for (size_t k = 0; k < width; ++k) t.columns[k].append(Chunk{v + k, row, n, Elem::F64, false, 0});
  return t;
}

// ---- Conversion ---------------------------------------------------------------

namespace {

template <size_t N>
struct UIntOf;
template <>
struct UIntOf<1> {
  using type = uint8_t;
};
template <>
struct UIntOf<2> {
  using type = uint16_t;
};
template <>
struct UIntOf<4> {
  using type = uint32_t;
};
template <>
struct UIntOf<8> {
  using type = uint64_t;
};

template <class U>
U byte_swapped(U u) {
  if constexpr (sizeof(U) == 1)
    return u;
  else if constexpr (sizeof(U) == 2)
    return __builtin_bswap16(u);
  else if constexpr (sizeof(U) == 4)
    return __builtin_bswap32(u);
  else
    return __builtin_bswap64(u);
}

// Half precision (binary16) bits as the binary64 of the same value; a NaN
// keeps its payload, as numpy's conversion does.
inline double half_to_double(uint16_t h) {
  const uint64_t sign = static_cast<uint64_t>(h >> 15) << 63;
  const uint32_t e = (h >> 10) & 0x1F;
  const uint64_t f = h & 0x3FF;
  if (e == 0x1F) return std::bit_cast<double>(sign | (uint64_t{0x7FF} << 52) | (f << 42));
  if (e != 0) return std::bit_cast<double>(sign | (uint64_t{e + 1008} << 52) | (f << 42));
  // Zero or subnormal: f * 2^-24, exact.
  const double mag = static_cast<double>(f) * 0x1p-24;
  return sign ? -mag : mag;
}

// A 64-bit integer as the binary64 nearest to it (ties to even), as a
// conversion gives, from two exact parts that each fill the significand of a
// power of two: the high 32 bits times 2^32 (of the integer plus 2^63 when
// it is signed, taken back off) and the low 32 bits. The one rounding is the
// final addition. Unlike a conversion instruction, which vector units before
// AVX-512 lack, every step is a plain integer or binary64 operation, so a
// loop of them vectorises.
template <bool Signed>
inline double word_to_double(uint64_t b) {
  const uint64_t u = Signed ? b ^ (uint64_t{1} << 63) : b;
  const double hi = std::bit_cast<double>((u >> 32) | 0x4530000000000000) -  // 2^84 + high 2^32
                    (Signed ? 0x1.000008p84 : 0x1p84);                      // minus 2^84 (+ 2^63)
  const double lo = std::bit_cast<double>((u & 0xFFFFFFFF) | 0x4330000000000000) - 0x1p52;  // 2^52 + low
  return hi + lo;
}

// The binary64 value of one element of type T read from its bytes.
template <class T>
struct Native {
  using Bits = typename UIntOf<sizeof(T)>::type;
  static double of(Bits b) {
    if constexpr (std::is_same_v<T, bool>)
      return b != 0 ? 1.0 : 0.0;
    else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>)
      return word_to_double<std::is_same_v<T, int64_t>>(b);
    else
      return static_cast<double>(std::bit_cast<T>(b));
  }
};
struct Half {};
template <>
struct Native<Half> {
  using Bits = uint16_t;
  static double of(Bits b) { return half_to_double(b); }
};

template <class T, bool Swap>
inline double load(const char* p) {
  typename Native<T>::Bits b;
  std::memcpy(&b, p, sizeof b);
  if constexpr (Swap) b = byte_swapped(b);
  return Native<T>::of(b);
}

// Elements laid end to end: a loop the compiler vectorises, compiled once
// per kernel level (cpu/kernel_level.h) and run at the level in use.
#define TALLIX_CONVERT_DENSE(NAME, ATTRIBUTES)                       \
  template <class T, bool Swap>                                      \
  ATTRIBUTES void NAME(const char* p, size_t m, double* out) {       \
    constexpr size_t w = sizeof(typename Native<T>::Bits);           \
    for (size_t i = 0; i < m; ++i) out[i] = load<T, Swap>(p + i * w); \
  }

TALLIX_CONVERT_DENSE(convert_dense_generic, )
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TALLIX_X86_LEVELS 1
// The instruction sets of the levels, as the kernel tables have them.
TALLIX_CONVERT_DENSE(convert_dense_avx2, __attribute__((target("avx2,fma"))))
TALLIX_CONVERT_DENSE(convert_dense_avx512, __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma"))))
#endif
#undef TALLIX_CONVERT_DENSE

template <class T, bool Swap>
void convert_dense(const char* p, size_t m, double* out) {
#ifdef TALLIX_X86_LEVELS
  switch (kernel_level()) {
    case KernelLevel::kAvx512:
      return convert_dense_avx512<T, Swap>(p, m, out);
    case KernelLevel::kAvx2:
      return convert_dense_avx2<T, Swap>(p, m, out);
    case KernelLevel::kGeneric:
      break;
  }
#endif
  convert_dense_generic<T, Swap>(p, m, out);
}

template <class T, bool Swap>
void convert_strided(const char* p, ptrdiff_t stride, size_t m, double* out) {
  for (size_t i = 0; i < m; ++i) out[i] = load<T, Swap>(p + static_cast<ptrdiff_t>(i) * stride);
}

template <class T>
void convert(const char* p, ptrdiff_t stride, bool swapped, size_t m, double* out) {
  constexpr ptrdiff_t w = sizeof(typename Native<T>::Bits);
  if (swapped && w > 1) {
    if (stride == w)
      convert_dense<T, true>(p, m, out);
    else
      convert_strided<T, true>(p, stride, m, out);
  } else if (stride == w) {
    convert_dense<T, false>(p, m, out);
  } else {
    convert_strided<T, false>(p, stride, m, out);
  }
}

void convert_long_double(const char* p, ptrdiff_t stride, bool swapped, size_t m, double* out) {
  for (size_t i = 0; i < m; ++i) {
    unsigned char b[sizeof(long double)];
    std::memcpy(b, p + static_cast<ptrdiff_t>(i) * stride, sizeof b);
    if (swapped) std::reverse(b, b + sizeof b);
    long double v;
    std::memcpy(&v, b, sizeof v);
    out[i] = static_cast<double>(v);
  }
}

void convert_bits(const unsigned char* p, size_t first, size_t m, double* out) {
  for (size_t i = 0; i < m; ++i) {
    const size_t b = first + i;
    out[i] = (p[b >> 3] >> (b & 7)) & 1 ? 1.0 : 0.0;
  }
}

}  // namespace

void read_chunk(const Chunk& c, size_t from, size_t m, double* out) {
  if (c.elem == Elem::Bits) {
    convert_bits(static_cast<const unsigned char*>(c.base), size_t{c.bit} + from, m, out);
    return;
  }
  const char* p = static_cast<const char*>(c.base) + static_cast<ptrdiff_t>(from) * c.stride;
  switch (c.elem) {
    case Elem::F64:
      if (!c.swapped && c.stride == static_cast<ptrdiff_t>(sizeof(double)))
        std::memcpy(out, p, m * sizeof(double));
      else
        convert<double>(p, c.stride, c.swapped, m, out);
      return;
    case Elem::F32:
      return convert<float>(p, c.stride, c.swapped, m, out);
    case Elem::F16:
      return convert<Half>(p, c.stride, c.swapped, m, out);
    case Elem::LongDouble:
      return convert_long_double(p, c.stride, c.swapped, m, out);
    case Elem::I8:
      return convert<int8_t>(p, c.stride, c.swapped, m, out);
    case Elem::I16:
      return convert<int16_t>(p, c.stride, c.swapped, m, out);
    case Elem::I32:
      return convert<int32_t>(p, c.stride, c.swapped, m, out);
    case Elem::I64:
      return convert<int64_t>(p, c.stride, c.swapped, m, out);
    case Elem::U8:
      return convert<uint8_t>(p, c.stride, c.swapped, m, out);
    case Elem::U16:
      return convert<uint16_t>(p, c.stride, c.swapped, m, out);
    case Elem::U32:
      return convert<uint32_t>(p, c.stride, c.swapped, m, out);
    case Elem::U64:
      return convert<uint64_t>(p, c.stride, c.swapped, m, out);
    case Elem::Bool:
      return convert<bool>(p, c.stride, c.swapped, m, out);
    case Elem::Bits:
      break;
  }
}

// ---- Walker -------------------------------------------------------------------

namespace {

// A run of native binary64 values shorter than this is gathered with the
// values after it rather than handed over alone (many tiny Arrow chunks).
constexpr size_t kMinInPlace = 1024;

}  // namespace

Walker::Walker(std::span<const Column* const> cols, size_t max_block, size_t converted, Reading reading)
    : Walker(cols, Range{0, cols.empty() ? 0 : cols[0]->size()}, max_block, converted, reading) {}

Walker::Walker(std::span<const Column* const> cols, Range range, size_t max_block, size_t converted, Reading reading)
    : cursors_(cols.size(), Cursor{nullptr}), blocks_(cols.size(), nullptr), in_place_(reading == Reading::InPlace) {
  const size_t begin = range.begin, end = range.end;
  for (const Column* c : cols) ensure(c->size() >= end, "walker: a column is shorter than the walk");
  left_ = end > begin ? end - begin : 0;
  max_block_ = std::max<size_t>(max_block, 1);
  cap_ = std::min({std::max<size_t>(converted, 1), left_, max_block_});
  scratch_.reset(new double[cols.size() * cap_]);  // not cleared: only what is written is read
  gathered_.reserve(cols.size());
  bases_.reserve(cols.size());
  outs_.reserve(cols.size());
  for (size_t j = 0; j < cols.size(); ++j) {
    cursors_[j].col = cols[j];
    seek(cursors_[j], begin);
  }
}

void Walker::seek(Cursor& c, size_t pos) {
  const auto chunks = c.col->chunks();
  c.chunk = 0;
  while (c.chunk < chunks.size() && pos >= chunks[c.chunk].n) {
    pos -= chunks[c.chunk].n;
    ++c.chunk;
  }
  c.at = pos;
}

void Walker::gather(Cursor& c, size_t m, double* out) {
  const auto chunks = c.col->chunks();
  while (m > 0) {
    const Chunk& ch = chunks[c.chunk];
    const size_t take = std::min(m, ch.n - c.at);
    read_chunk(ch, c.at, take, out);
    out += take;
    m -= take;
    c.at += take;
    if (c.at == ch.n) {
      ++c.chunk;
      c.at = 0;
    }
  }
}

namespace {

// The columns of a row-major binary64 array (or any binary64 columns with
// one stride): m values of each, read row after row, so that memory is read
// in order however many columns there are. Columns go K at a time, their
// pointers held in registers.
template <size_t K>
void transpose_tile(const char* const* bases, ptrdiff_t stride, size_t m, double* const* outs) {
  const char* b[K];
  double* o[K];
  for (size_t k = 0; k < K; ++k) {
    b[k] = bases[k];
    o[k] = outs[k];
  }
  for (size_t i = 0; i < m; ++i) {
    const ptrdiff_t at = static_cast<ptrdiff_t>(i) * stride;
    double v[K];
    for (size_t k = 0; k < K; ++k) std::memcpy(&v[k], b[k] + at, sizeof(double));
    for (size_t k = 0; k < K; ++k) o[k][i] = v[k];
  }
}

void transpose_rows(const char* const* bases, size_t k, ptrdiff_t stride, size_t m, double* const* outs) {
  size_t j = 0;
  for (; j + 4 <= k; j += 4) transpose_tile<4>(bases + j, stride, m, outs + j);
  switch (k - j) {
    case 3:
      return transpose_tile<3>(bases + j, stride, m, outs + j);
    case 2:
      return transpose_tile<2>(bases + j, stride, m, outs + j);
    case 1:
      return transpose_tile<1>(bases + j, stride, m, outs + j);
    default:
      return;
  }
}

}  // namespace

size_t Walker::next() {
  if (left_ == 0) return 0;
  // The block's length: each column offers its in-place run (when long
  // enough, or the last), otherwise a block of scratch space.
  const size_t cap = std::min(cap_, left_);
  size_t m = std::min(left_, max_block_);
  auto in_place_run = [this](const Cursor& c) -> size_t {
    const Chunk& ch = c.col->chunks()[c.chunk];
    const size_t run = std::min(ch.n - c.at, left_);
    return in_place_ && ch.in_place() && (run >= kMinInPlace || run == left_) ? run : 0;
  };
  for (const Cursor& c : cursors_) {
    const size_t run = in_place_run(c);
    m = std::min(m, run ? run : cap);
  }
  // Columns read in place, and those gathered: together those that are
  // binary64 columns of one stride whose current chunks hold the block (the
  // columns of a row-major array), the others one by one.
  gathered_.clear();
  ptrdiff_t stride = 0;
  for (size_t j = 0; j < cursors_.size(); ++j) {
    Cursor& c = cursors_[j];
    const Chunk& ch = c.col->chunks()[c.chunk];
    if (in_place_run(c) >= m) {
      blocks_[j] = static_cast<const double*>(ch.base) + c.at;
      advance(c, m);
      continue;
    }
    blocks_[j] = scratch_.get() + j * cap_;
    const bool joins = ch.elem == Elem::F64 && !ch.swapped && ch.n - c.at >= m &&
                       ch.stride != static_cast<ptrdiff_t>(sizeof(double)) && (stride == 0 || ch.stride == stride);
    if (!joins) {
      gather(c, m, scratch_.get() + j * cap_);
      continue;
    }
    stride = ch.stride;
    gathered_.push_back(j);
  }
  if (gathered_.size() == 1) {
    gather(cursors_[gathered_[0]], m, scratch_.get() + gathered_[0] * cap_);
  } else if (!gathered_.empty()) {
    bases_.clear();
    outs_.clear();
    for (size_t j : gathered_) {
      const Cursor& c = cursors_[j];
      const Chunk& ch = c.col->chunks()[c.chunk];
      bases_.push_back(static_cast<const char*>(ch.base) + static_cast<ptrdiff_t>(c.at) * ch.stride);
      outs_.push_back(scratch_.get() + j * cap_);
    }
    transpose_rows(bases_.data(), gathered_.size(), stride, m, outs_.data());
    for (size_t j : gathered_) advance(cursors_[j], m);
  }
  left_ -= m;
  return m;
}

void Walker::advance(Cursor& c, size_t m) {
  c.at += m;
  const auto chunks = c.col->chunks();
  while (c.chunk < chunks.size() && c.at >= chunks[c.chunk].n) {
    c.at -= chunks[c.chunk].n;
    ++c.chunk;
  }
}

}  // namespace tallix
