// The portable kernel table and the choice of a table for this machine.
#include "engine/sum_kernels.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tallix {

// Vectors wider than the baseline's registers are passed in memory where a
// kernel helper is not inlined; GCC notes that ABI, which is internal here.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kernels_generic {
#include "engine/sum_kernels_lanes.inc"
#include "engine/sum_kernels.inc"
}  // namespace kernels_generic

const SumKernels* generic_kernels() {
  static const SumKernels table{"generic",
                                kernels_generic::narrow_values,
                                kernels_generic::narrow_products,
                                kernels_generic::narrow_squares,
                                kernels_generic::classify,
                                kernels_generic::scatter,
                                kernels_generic::prepare_products,
                                kernels_generic::column_range,
                                kernels_generic::cross_sums};
  return &table;
}

#if !(defined(__x86_64__) && defined(__GNUC__))
const SumKernels* avx2_kernels() { return nullptr; }
const SumKernels* avx512_kernels() { return nullptr; }
#endif

namespace {

const SumKernels* choose() {
  // The best table this machine runs, or the one TALLIX_KERNELS names if
  // this machine runs it (any other name changes nothing).
  const SumKernels* const ladder[] = {avx512_kernels(), avx2_kernels(), generic_kernels()};
  const char* cap = std::getenv("TALLIX_KERNELS");
  if (cap != nullptr)
    for (const SumKernels* k : ladder)
      if (k != nullptr && std::strcmp(k->name, cap) == 0) return k;
  for (const SumKernels* k : ladder)
    if (k != nullptr) return k;
  return generic_kernels();
}

}  // namespace

const SumKernels& sum_kernels() {
  static const SumKernels* const chosen = choose();
  return *chosen;
}

}  // namespace tallix
