#include "exact/state_hash.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace tallix {

namespace {

// SHA-256 from a library context of our own. The default context reads the
// OpenSSL configuration of the user or the system, which may restrict the
// algorithms it offers (a "fips=yes" default property, say) and would then
// fail every state hash; a fresh context loads no configuration and takes
// the built-in default provider. Fetched once, kept for the life of the
// process, shared read-only by every thread.
const EVP_MD* sha256() {
  static const EVP_MD* const md = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    return ctx ? EVP_MD_fetch(ctx, "SHA2-256", "") : nullptr;
  }();
  if (!md) throw std::runtime_error("SHA-256 is not available from libcrypto");
  return md;
}

}  // namespace

StateHasher::StateHasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::runtime_error("SHA-256 digest failed");
  }
}

StateHasher::~StateHasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void StateHasher::update(std::string_view part) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), part.data(), part.size()) != 1)
    throw std::runtime_error("SHA-256 digest failed");
}

Bytes StateHasher::digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len) != 1 || len != kStateHashSize)
    throw std::runtime_error("SHA-256 digest failed");
  return Bytes(reinterpret_cast<const char*>(out), len);
}

Bytes state_hash(std::string_view form) {
  StateHasher h;
  h.update(form);
  return h.digest();
}

}  // namespace tallix
