// Variable-size encodings write their element counts and lengths as 4-byte
// fields; a state too large for them is refused rather than written with a
// truncated count that would read back as a different state.
#pragma once

#include <optional>

#include "errors.h"

namespace tallix::py {

inline constexpr const char* kTooLargeToEncode = "state too large for its encoded form";

inline Bytes encoded(std::optional<Bytes>&& b) {
  if (!b) throw Raise{PyExc_OverflowError, kTooLargeToEncode};
  return std::move(*b);
}

}  // namespace tallix::py
