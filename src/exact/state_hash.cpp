#include "exact/state_hash.h"

#include <openssl/evp.h>

#include <memory>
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

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Bytes state_hash(std::string_view form) {
  const EVP_MD* md = sha256();
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), form.data(), form.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 || len != kStateHashSize)
    throw std::runtime_error("SHA-256 digest failed");
  return Bytes(reinterpret_cast<const char*>(out), len);
}

}  // namespace tallix
