// SHA-256 through libcrypto's EVP interface. The digest object is fetched
// once per process: fetching it per hash costs more than hashing a block.
#include <openssl/evp.h>

#include <cstdlib>

#include "base/sha256.h"

namespace kiv {
namespace {

const EVP_MD* digest() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m ? m : EVP_sha256();
  }();
  return md;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  State() {
    if (!ctx || EVP_DigestInit_ex(ctx, digest(), nullptr) != 1) std::abort();
  }
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : s_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, size_t n) {
  if (n) EVP_DigestUpdate(s_->ctx, data, n);
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(s_->ctx, d.data(), &len);
  EVP_DigestInit_ex(s_->ctx, digest(), nullptr);
  return d;
}

Digest sha256(const void* data, size_t n) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data, n, d.data(), &len, digest(), nullptr);
  return d;
}

}  // namespace kiv
