// The codes and tokens of the sign-in: their texts, the hashes they are stored under, the
// sealing of a grant's commerce key for each of them, and the PKCE check.
//
// Every code and token is 256 random bits in base64url behind a short prefix that names its
// kind (so that a leaked one is recognised for what it is). The store keeps its SHA-256 hash
// only. The commerce key is sealed (AES-256-GCM) under HMAC-SHA-256(credential, label), with the
// hash as associated data: the state files alone open no key, and each credential opens only
// its own copy, made anew whenever a credential is issued.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tl::auth {

inline constexpr std::string_view kCodePrefix = "tlmcp_code_";
inline constexpr std::string_view kAccessPrefix = "tlmcp_at_";
inline constexpr std::string_view kRefreshPrefix = "tlmcp_rt_";
inline constexpr std::string_view kClientPrefix = "tlmcp_client_";
inline constexpr std::string_view kGrantPrefix = "grant_";

// `prefix` and 256 random bits in base64url.
Result<std::string> newSecret(std::string_view prefix);
// The lower-case hex SHA-256 of `secret`, under which the store keeps it.
Result<std::string> hashOf(std::string_view secret);

// `key` sealed for the credential `secret` (whose hash is `hash`), and opened again. An empty
// key (a sandbox grant) seals to an empty value. open fails with "sealed value does not open".
Result<std::string> sealFor(std::string_view secret, std::string_view hash, std::string_view key);
Result<std::string> openFor(std::string_view secret, std::string_view hash, std::string_view sealed);

// Whether `verifier` is a PKCE code verifier (43 to 128 of A-Z a-z 0-9 - . _ ~) whose
// BASE64URL(SHA-256) is `challenge`.
bool pkceMatches(std::string_view verifier, std::string_view challenge);

}  // namespace tl::auth
