#include "keyed.h"

namespace tallix {

uint64_t total_count(const SumMap& m) {
  uint64_t n = 0;
  for (const auto& [k, s] : m.entries()) n = sat_add(n, s.count);
  return n;
}

}  // namespace tallix
