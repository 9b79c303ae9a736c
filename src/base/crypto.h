// The cryptography of the sign-in tokens, from libcrypto (loaded on first use): random bytes,
// SHA-256 and HMAC-SHA-256, AES-256-GCM, and the base64url text form of binary values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tl::crypto {

// `n` bytes from the system's random source. Fails with "getrandom: %s".
Result<std::string> randomBytes(size_t n);

// The SHA-256 digest (32 bytes) and the HMAC-SHA-256 (32 bytes) of `data`. Fail with
// "crypto unavailable: %s" when libcrypto cannot be loaded.
Result<std::string> sha256(std::string_view data);
Result<std::string> hmacSha256(std::string_view key, std::string_view data);

// AES-256-GCM with a random 96-bit nonce: nonce, ciphertext and 128-bit tag in one value.
// `key` must be 32 bytes; `aad` is bound to the value without being stored in it. open()
// fails with "sealed value does not open" for a wrong key, a wrong aad or altered bytes.
Result<std::string> seal(std::string_view key, std::string_view plain, std::string_view aad);
Result<std::string> open(std::string_view key, std::string_view sealed, std::string_view aad);

// Base64url without padding (RFC 4648 section 5), as PKCE and the tokens use it.
std::string base64url(std::string_view bytes);

// Compares two values in time that depends only on their lengths.
bool sameBytes(std::string_view a, std::string_view b);

}  // namespace tl::crypto
