// The portable kernel table and the choice of a table for this machine.
#include "engine/sum_kernels.h"

#include <cstdint>

#include "cpu/kernel_level.h"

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
                                kernels_generic::classify_scatter,
                                kernels_generic::prepare_products,
                                kernels_generic::column_range,
                                kernels_generic::cross_sums,
                                kernels_generic::spread_values,
                                kernels_generic::spread_products,
                                kernels_generic::spread_squares};
  return &table;
}

#if !(defined(__x86_64__) && defined(__GNUC__))
const SumKernels* avx2_kernels() { return nullptr; }
const SumKernels* avx512_kernels() { return nullptr; }
#endif

namespace {

// The table of the kernel level in use (cpu/kernel_level.h).
const SumKernels* choose() {
  const SumKernels* k = nullptr;
  switch (kernel_level()) {
    case KernelLevel::kAvx512:
      k = avx512_kernels();
      break;
    case KernelLevel::kAvx2:
      k = avx2_kernels();
      break;
    case KernelLevel::kGeneric:
      break;
  }
  return k != nullptr ? k : generic_kernels();
}

}  // namespace

const SumKernels& sum_kernels() {
  static const SumKernels* const chosen = choose();
  return *chosen;
}

}  // namespace tallix
