/*
 * Renders digests as hex text, apart from either hashing backend.
 */
#include "base/sha256.h"

#include "base/format.h"

namespace kiv {

std::string hexDigest(const Digest& d) { return hexBytes(d); }

}  // namespace kiv
