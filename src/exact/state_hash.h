// State hash: the SHA-256 digest (FIPS 180-4) of a class's canonical byte
// form, with nothing prepended or appended. A fingerprint for comparing
// states, not a secret.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "exact/bytes.h"

namespace tallix {

inline constexpr size_t kStateHashSize = 32;

// Raw 32-byte digest of `form`.
Bytes state_hash(std::string_view form);

}  // namespace tallix
