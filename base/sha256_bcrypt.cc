// SHA-256 through Windows CNG (BCrypt). The algorithm provider is opened
// once per process and shared; each Sha256 owns a reusable hash object, so
// finish() starts over without opening a new one.
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "base/sha256.h"

namespace kiv {
namespace {

// An unusable system hash provider leaves nothing sound to continue with.
void check(NTSTATUS st) {
  if (!BCRYPT_SUCCESS(st)) std::abort();
}

BCRYPT_ALG_HANDLE provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE a = nullptr;
    check(BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr,
                                      BCRYPT_HASH_REUSABLE_FLAG));
    return a;
  }();
  return alg;
}

// BCryptHashData takes a ULONG length; larger inputs go in pieces.
void hashData(BCRYPT_HASH_HANDLE h, const void* data, size_t n) {
  auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
  while (n > 0) {
    ULONG k = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    check(BCryptHashData(h, p, k, 0));
    p += k;
    n -= k;
  }
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE h = nullptr;
  State() {
    check(BCryptCreateHash(provider(), &h, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG));
  }
  ~State() { BCryptDestroyHash(h); }
};

Sha256::Sha256() : s_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, size_t n) {
  if (n) hashData(s_->h, data, n);
}

Digest Sha256::finish() {
  Digest d{};
  // A reusable hash object is ready for new data after BCryptFinishHash.
  check(BCryptFinishHash(s_->h, d.data(), static_cast<ULONG>(d.size()), 0));
  return d;
}

Digest sha256(const void* data, size_t n) {
  Sha256 h;
  h.update(data, n);
  return h.finish();
}

}  // namespace kiv
