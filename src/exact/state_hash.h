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

// The same digest taken in parts: update() with each part in order, then
// digest(). For a long form whose hashing must be stoppable between parts.
class StateHasher {
 public:
  StateHasher();
  ~StateHasher();
  StateHasher(const StateHasher&) = delete;
  StateHasher& operator=(const StateHasher&) = delete;

  void update(std::string_view part);
  Bytes digest();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace tallix
