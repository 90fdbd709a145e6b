/*
 * Makes the server's identifiers, tokens and password hashes, signs messages and decodes base64.
 * The random values all draw on one helper that ends the process if the source fails, so callers
 * have no error to handle. A password hash is a single string carrying its own iteration count and
 * salt, which the checking side parses back out and recomputes. Nothing here keeps state between
 * calls.
 */
#include "devserver/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/sha256.h"

namespace kiv::devserver {

namespace {

// Enough to make an offline guess expensive while keeping a login of the
// test suite's users well under 100 ms.
constexpr int kPbkdf2Iterations = 100000;

std::vector<unsigned char> randomBytes(size_t n) {
  std::vector<unsigned char> b(n);
  if (RAND_bytes(b.data(), int(n)) != 1) {
    std::fputs("kiv-devserver: the random source failed\n", stderr);
    std::abort();
  }
  return b;
}

// Writes the high half of each byte first: 0xa7 gives digits[10] and digits[7], "a7".
std::string toHex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::string pbkdf2(std::string_view password, std::string_view salt, int iterations) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                        iterations, EVP_sha256(), sizeof out, out) != 1) {
    std::fputs("kiv-devserver: PBKDF2 failed\n", stderr);
    std::abort();
  }
  return toHex(out, sizeof out);
}

}  // namespace

std::string randomHex(size_t n) {
  auto b = randomBytes(n);
  return toHex(b.data(), n);
}

std::string newId() { return randomHex(16); }

std::string newToken(std::string_view prefix) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  auto b = randomBytes(43);
  std::string s(prefix);
  // 64 divides 256, so the low six bits pick each character equally often. 43 characters carry 258
  // bits.
  for (unsigned char c : b) s.push_back(alphabet[c & 63]);
  return s;
}

std::string newUserCode() {
  static const char alphabet[] = "BCDFGHJKLMNPQRSTVWXZ";  // 20 letters
  std::string s;
  // Eight letters with the dash at index 4 make nine characters.
  while (s.size() < 9) {
    if (s.size() == 4) {
      s.push_back('-');
      continue;
    }
    // 240 is the largest multiple of 20 below 256: no modulo bias.
    unsigned char c = randomBytes(1)[0];
    // A byte of 240 or more is dropped and the loop draws again. A byte of 47 gives 47 % 20 = 7,
    // the letter K.
    if (c < 240) s.push_back(alphabet[c % 20]);
  }
  return s;
}

std::string sha256Hex(std::string_view s) { return hexDigest(sha256(s)); }

std::string hashPassword(std::string_view password) {
  auto salt = randomBytes(16);
  std::string saltHex = toHex(salt.data(), salt.size());
  // PBKDF2 is fed the salt's 32 hex digits as text, not the 16 raw bytes. checkPassword passes the
  // same text from the stored string, so changing one side alone would break every stored
  // password.
  return "pbkdf2-sha256$" + std::to_string(kPbkdf2Iterations) + "$" + saltHex + "$" +
         pbkdf2(password, saltHex, kPbkdf2Iterations);
}

bool checkPassword(std::string_view password, std::string_view stored) {
  constexpr std::string_view scheme = "pbkdf2-sha256$";
  if (!stored.starts_with(scheme)) return false;
  std::string_view rest = stored.substr(scheme.size());
  size_t a = rest.find('$');
  if (a == std::string_view::npos) return false;
  size_t b = rest.find('$', a + 1);
  if (b == std::string_view::npos) return false;
  // The count comes from the stored string, so older hashes still match after kPbkdf2Iterations
  // changes. atoi gives 0 for text that is not a number, which the next line refuses.
  int iterations = std::atoi(std::string(rest.substr(0, a)).c_str());
  if (iterations < 1) return false;
  std::string_view salt = rest.substr(a + 1, b - a - 1);
  return equalSecret(pbkdf2(password, salt, iterations), rest.substr(b + 1));
}

std::string hmacHex(std::string_view key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
  return toHex(out, n);
}

// Strips the padding, then collects six bits per character and emits a byte whenever eight are
// ready. "QQ==" becomes "QQ", two values of 16: acc is 16 * 64 + 16 = 1040 with 12 bits, and 1040
// >> 4 is 65, the letter A.
std::optional<std::string> decodeBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=' && text.size() % 4 != 1) text.remove_suffix(1);
  // One character left over holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = ch >= 'A' && ch <= 'Z'   ? ch - 'A'
            : ch >= 'a' && ch <= 'z' ? ch - 'a' + 26
            : ch >= '0' && ch <= '9' ? ch - '0' + 52
            : ch == '+'              ? 62
            : ch == '/'              ? 63
                                     : -1;
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of acc harmlessly, as at most 12 are still wanted at a time.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both.
bool equalSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kiv::devserver
