// What clients send the sign-in endpoints, parsed without trusting any of it: form bodies and
// query strings, redirect URIs, and client registrations (RFC 7591).
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tl::auth {

// An OAuth error: its code ("invalid_request", ...) and a description for people.
struct OAuthError {
  std::string code;
  std::string description;
};

inline constexpr size_t kMaxFormFields = 32;
inline constexpr size_t kMaxFieldBytes = 4096;

// The fields of an application/x-www-form-urlencoded body or a query string: "+" is a space,
// "%XX" a byte. Fails with "malformed form" for a bad escape, with "field %s given twice" (a
// parameter must not repeat, RFC 6749 section 3.1), and with "too many fields" or "field too
// long" past kMaxFormFields or kMaxFieldBytes.
Result<std::map<std::string, std::string>> parseForm(std::string_view text);

// Whether `uri` may be registered as a redirect URI: https with a host, or http with a
// loopback host (localhost, 127.x.x.x, [::1]) and any port; printable ASCII without spaces,
// no user information, no fragment, at most 2048 bytes.
bool redirectUriAllowed(std::string_view uri);

// `uri` with the parameters appended to its query ("?" or "&"), each escaped.
std::string withQuery(const std::string& uri, const std::vector<std::pair<std::string, std::string>>& params);

inline constexpr size_t kMaxRedirectUris = 8;
inline constexpr size_t kMaxClientNameBytes = 200;

struct Registration {
  std::string name;
  std::vector<std::string> redirectUris;
};
// A registration request's JSON body. Refused with invalid_redirect_uri (no redirect URI, more
// than kMaxRedirectUris, or one that redirectUriAllowed refuses) or invalid_client_metadata (not
// a JSON object, a client authentication other than "none", grant or response types this server
// does not issue, a client name that is not a text of at most kMaxClientNameBytes printable
// characters).
std::expected<Registration, OAuthError> parseRegistration(std::string_view body);

// `s` with &, <, >, " and ' written as character references, for HTML text and attributes.
std::string htmlEscape(std::string_view s);

}  // namespace tl::auth
