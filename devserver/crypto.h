// The server's secrets: random identifiers and tokens, password hashes and
// URL signatures, all on OpenSSL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::devserver {

// n random bytes as 2n lowercase hex digits. Aborts when the system's random
// source fails: nothing secret may be made without it.
std::string randomHex(size_t n);

// A new record id: 32 hex digits.
std::string newId();

// A bearer secret: prefix followed by 43 URL-safe characters (256 bits).
std::string newToken(std::string_view prefix);

// A user code for the device flow: "XXXX-XXXX" from letters that are not
// easily confused (no vowels, no 0/O or 1/I).
std::string newUserCode();

// Lowercase hex SHA-256 of s. Tokens are stored only in this form.
std::string sha256Hex(std::string_view s);

// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" with a fresh 16-byte
// salt.
std::string hashPassword(std::string_view password);
// True when password matches a hash made by hashPassword.
bool checkPassword(std::string_view password, std::string_view stored);

// Lowercase hex HMAC-SHA256 of msg under key.
std::string hmacHex(std::string_view key, std::string_view msg);

// The bytes of standard base64 text (padding optional, no white space), or
// nothing when the text is not base64.
std::optional<std::string> decodeBase64(std::string_view text);

// Compares without leaking where the first difference is.
bool equalSecret(std::string_view a, std::string_view b);

}  // namespace kiv::devserver
