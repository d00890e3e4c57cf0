/*
 * Settles the kernel level once, from the CPU's features and TALLIX_KERNELS, and keeps it with any
 * error text in a function-local static. Both getters read that static, so level and message come
 * from one decision. The name and CPU checks must not call the getters, since they run while it is
 * being initialised.
 */
#include "cpu/kernel_level.h"

#include <cstdlib>
#include <cstring>

namespace tallix {

namespace {

struct Choice {
  KernelLevel level = KernelLevel::kGeneric;
  std::string error;
};

Choice choose() {
  Choice c;
  // Best level first, so the first hit wins; kGeneric always runs, so there is always a hit.
  for (const KernelLevel l : kKernelLevels)
    if (machine_runs(l)) {
      c.level = l;
      break;
    }
  const char* cap = std::getenv("TALLIX_KERNELS");
  if (cap == nullptr || *cap == '\0') return c;
  for (const KernelLevel l : kKernelLevels)
    if (std::strcmp(level_name(l), cap) == 0) {
      // With avx512 asked of an AVX2-only machine, level stays kAvx2 and the error ends in "it
      // runs avx2, generic".
      if (machine_runs(l))
        c.level = l;
      else
        c.error = std::string("TALLIX_KERNELS=") + cap + ": this machine cannot run that kernel table; it runs " +
                  runnable_levels();
      return c;
    }
  c.error = std::string("TALLIX_KERNELS=") + cap + ": no such kernel table; this machine runs " + runnable_levels();
  return c;
}

const Choice& choice() {
  static const Choice c = choose();
  return c;
}

}  // namespace

const char* level_name(KernelLevel level) {
  switch (level) {
    case KernelLevel::kAvx512:
      return "avx512";
    case KernelLevel::kAvx2:
      return "avx2";
    case KernelLevel::kGeneric:
      break;
  }
  return "generic";
}

bool machine_runs(KernelLevel level) {
  if (level == KernelLevel::kGeneric) return true;
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  // Requiring avx2 here keeps the ladder gapless: a machine that runs kAvx512 also runs kAvx2.
  static const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
  return level == KernelLevel::kAvx2 ? avx2 : avx512;
#else
  return false;
#endif
}

std::string runnable_levels() {
  std::string out;
  for (const KernelLevel l : kKernelLevels)
    if (machine_runs(l)) {
      if (!out.empty()) out += ", ";
      out += level_name(l);
    }
  return out;
}

KernelLevel kernel_level() { return choice().level; }

const std::string& kernel_setting_error() { return choice().error; }

}  // namespace tallix
