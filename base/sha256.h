// SHA-256, one-shot and streaming. The backend is the platform's crypto
// library (libcrypto on Linux, BCrypt on Windows).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kiv {

using Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // Returns the digest; the object starts over afterwards.
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

Digest sha256(const void* data, size_t n);
inline Digest sha256(std::string_view s) { return sha256(s.data(), s.size()); }

// 64 lowercase hexadecimal digits.
std::string hexDigest(const Digest& d);

}  // namespace kiv
