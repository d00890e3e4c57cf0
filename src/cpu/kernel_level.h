// The one switch of the vector code: a ladder of kernel levels, one per
// instruction set, from which every piece of vector code (the summation
// engine's kernel tables, the column conversions, the histogram's search) is
// chosen at run time.
//
// A level is runnable when this machine (and this build) runs its
// instructions:
//   generic   portable code, everywhere;
//   avx2      x86-64 with AVX2 and FMA;
//   avx512    x86-64 with AVX-512 F, VL, BW and DQ, besides AVX2 and FMA.
// The level in use is the best runnable one, unless the environment
// variable TALLIX_KERNELS names another runnable level, which is then used
// instead (the tests check the lesser paths on a machine that has the
// greater ones). The variable is read once per process, on the first call of
// either function below; the Python module makes that call when it is
// imported and refuses to load when the setting is wrong. Every level gives
// the same bits; only the speed differs.
#pragma once

#include <cstdint>
#include <string>

namespace tallix {

enum class KernelLevel : uint8_t { kGeneric = 0, kAvx2 = 1, kAvx512 = 2 };

// The levels, best first.
inline constexpr KernelLevel kKernelLevels[] = {KernelLevel::kAvx512, KernelLevel::kAvx2, KernelLevel::kGeneric};

// "generic", "avx2" or "avx512".
const char* level_name(KernelLevel level);

// Whether this machine and build run the level's instructions.
bool machine_runs(KernelLevel level);

// The names of the runnable levels, best first, separated by ", ".
std::string runnable_levels();

// The level in use.
KernelLevel kernel_level();

// Empty when TALLIX_KERNELS is unset, empty or names a runnable level; else why
// the setting cannot be followed (the level in use is then the best one).
const std::string& kernel_setting_error();

}  // namespace tallix
