/*
 * Builds the sign-in credentials and what protects them: a secret is a prefix plus 32 random bytes
 * in base64url, and the store sees only its SHA-256 in hex. The grant's key is sealed under
 * HMAC-SHA-256 of the secret, with the hash as associated data, so opening needs both the secret
 * and its own hash. pkceMatches checks a verifier's form before hashing it.
 */
#include "auth/tokens.h"

#include "base/crypto.h"
#include "base/text.h"

namespace tl::auth {

namespace {

constexpr std::string_view kSealLabel = "tradeloom-mcp grant key v1";

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

Result<std::string> newSecret(std::string_view prefix) {
  auto raw = crypto::randomBytes(32);
  if (!raw) return std::unexpected(raw.error());
  return std::string(prefix) + crypto::base64url(*raw);
}

Result<std::string> hashOf(std::string_view secret) {
  auto d = crypto::sha256(secret);
  if (!d) return std::unexpected(d.error());
  return lowerHex(reinterpret_cast<const unsigned char*>(d->data()), d->size());
}

Result<std::string> sealFor(std::string_view secret, std::string_view hash, std::string_view key) {
  if (key.empty()) return std::string();
  auto k = crypto::hmacSha256(secret, kSealLabel);
  if (!k) return std::unexpected(k.error());
  return crypto::seal(*k, key, hash);
}

Result<std::string> openFor(std::string_view secret, std::string_view hash, std::string_view sealed) {
  if (sealed.empty()) return std::string();
  auto k = crypto::hmacSha256(secret, kSealLabel);
  if (!k) return std::unexpected(k.error());
  return crypto::open(*k, sealed, hash);
}

bool pkceMatches(std::string_view verifier, std::string_view challenge) {
  // Length and characters are checked before any hashing; a failed sha256 also gives false rather
  // than an error.
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  for (char c : verifier) {
    if (!unreserved(c)) return false;
  }
  auto d = crypto::sha256(verifier);
  return d && crypto::sameBytes(crypto::base64url(*d), challenge);
}

}  // namespace tl::auth
