// Random numbers from the OS's cryptographic source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace kiv::platform {

// Fills buf with n random bytes. Fails only when the OS source is unusable.
Error randomBytes(void* buf, size_t n);

// A random 64-bit number; aborts the process when the OS source fails,
// which leaves nothing sound to continue with.
uint64_t randomUint64();

// A uniformly random 32-bit number (names that must not collide across
// processes, such as temporary files); aborts like randomUint64.
uint32_t randomUint32();

// n random bytes as 2n lowercase hexadecimal digits (temporary names).
std::string randomHex(size_t n);

}  // namespace kiv::platform
