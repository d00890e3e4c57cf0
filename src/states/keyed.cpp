#include "states/keyed.h"

namespace tallix {

bool is_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // Continuation bytes are 0x80..0xBF; the second byte's range is narrower
  // after E0 (no overlong), ED (no surrogate), F0 (no overlong) and F4 (at
  // most U+10FFFF).
  auto cont = [](unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return c >= lo && c <= hi; };
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;  // a continuation byte first, C0/C1 (overlong), or F5..FF
    }
    if (static_cast<size_t>(end - p) < n || !cont(p[1], lo, hi)) return false;
    for (size_t i = 2; i < n; ++i)
      if (!cont(p[i])) return false;
    p += n;
  }
  return true;
}

uint64_t total_count(const SumMap& m) {
  uint64_t n = 0;
  for (const auto& [k, s] : m.entries()) n = sat_add(n, s.count);
  return n;
}

}  // namespace tallix
