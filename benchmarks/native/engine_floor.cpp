// The floor of an exact per-value route, for benchmarks/bench_engine.py:
// per value (or pair), one 16-byte load, two 64-bit lane additions (no carry
// between the lanes) and one 16-byte store, into one of 2048 rows chosen by
// the exponent bits, nothing else computed. Built with the core's flags.
//
// Usage: engine_floor values|pairs FILE [FILE2]   (raw binary64 arrays)
// Prints the name of the engine's kernel table (TALLIX_KERNELS caps it as
// in the module), then times one round per line of standard input, so that
// a benchmark can interleave its rounds with its own.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/sum_engine.h"

namespace {

typedef uint64_t Pair __attribute__((vector_size(16), aligned(16)));

std::vector<uint64_t> read_bits(const char* path) {
  std::vector<uint64_t> v;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return v;
  uint64_t buf[4096];
  size_t got;
  while ((got = std::fread(buf, 8, 4096, f)) > 0) v.insert(v.end(), buf, buf + got);
  std::fclose(f);
  return v;
}

alignas(64) Pair rows[2048];

// The row of a value: its 11 exponent bits; its addend: its bits in both lanes.
__attribute__((noinline)) void values_pass(const uint64_t* u, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint64_t b = u[i];
    rows[(b >> 52) & 2047] += Pair{b, b};
  }
}

// The row of a pair: the sum of its exponents, halved; its addend: both bits.
__attribute__((noinline)) void pairs_pass(const uint64_t* a, const uint64_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = a[i], y = b[i];
    rows[(((x >> 52) & 2047) + ((y >> 52) & 2047)) >> 1] += Pair{x, y};
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const bool pairs = std::strcmp(argv[1], "pairs") == 0;
  const std::vector<uint64_t> a = read_bits(argv[2]);
  const std::vector<uint64_t> b = pairs && argc > 3 ? read_bits(argv[3]) : a;
  const size_t n = std::min(a.size(), b.size());
  if (n == 0) return 2;
  auto pass = [&] {
    if (pairs)
      pairs_pass(a.data(), b.data(), n);
    else
      values_pass(a.data(), n);
  };
  using clock = std::chrono::steady_clock;
  pass();
  // One round per line read from standard input: as many passes as fill
  // about 50 ms, then the nanoseconds per value (or pair) of that round.
  std::printf("%s\n", tallix::engine::kernel_name());
  std::fflush(stdout);
  char line[64];
  uint64_t check = 0;
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    size_t passes = 0;
    const auto t0 = clock::now();
    double dt = 0;
    do {
      pass();
      ++passes;
      dt = std::chrono::duration<double>(clock::now() - t0).count();
    } while (dt < 0.05);
    for (const Pair& r : rows) check ^= r[0] ^ r[1];
    std::printf("%.4f\n", dt / static_cast<double>(passes * n) * 1e9);
    std::fflush(stdout);
  }
  return check == 1 ? 1 : 0;  // keeps the rows alive; never 1 in practice
}
