#include "state_hash.h"

#include <openssl/evp.h>

#include <new>

namespace tallix {

Bytes state_hash(std::string_view form) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest fails only when the library cannot allocate its context.
  if (EVP_Digest(form.data(), form.size(), md, &len, EVP_sha256(), nullptr) != 1 ||
      len != kStateHashSize)
    throw std::bad_alloc();
  return Bytes(reinterpret_cast<const char*>(md), len);
}

}  // namespace tallix
