/*
 * Parses and checks what OAuth clients send to the sign-in endpoints, and builds the redirect URLs
 * and escaped HTML text of the replies. parseForm relies on unescape for plus and percent
 * decoding. parseRegistration relies on redirectUriAllowed, which calls loopbackHost so that plain
 * http is allowed only for the local machine. Size limits are checked before decoding, and every
 * rejection is returned as a value.
 */
#include "auth/forms.h"

#include <arpa/inet.h>

#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace tl::auth {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns nullopt for a % without two hex digits after it: "%4" at the end and "%zz" fail, while
// "%41" gives A. A plus becomes a space in names and values alike.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool loopbackHost(std::string_view host) {
  const std::string h = asciiLower(host);
  if (h == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // IPv6 is recognised only in brackets, as in a URI host, so a bare ::1 is not loopback here.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    in6_addr v6{};
    return ::inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

bool printableText(std::string_view s) {
  for (unsigned char c : s) {
    // Refuses control bytes and DEL but allows bytes above 0x7f, so UTF-8 names pass.
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<std::map<std::string, std::string>> parseForm(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // Empty pairs are skipped, so "a&&b" or a trailing & adds nothing; a name without = gets an
  // empty value.
  while (start < text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    // Both limits apply to the raw, still-escaped pair, and the count is checked before each new
    // field is added.
    if (out.size() >= kMaxFormFields) return fail("too many fields");
    if (pair.size() > kMaxFieldBytes) return fail("field too long");
    const size_t eq = pair.find('=');
    auto name = unescape(pair.substr(0, eq));
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return fail("malformed form");
    // Names are compared after decoding, so "a=1&%61=2" is refused as a repeat.
    if (out.contains(*name)) return fail("field " + goQuote(*name) + " given twice");
    out.emplace(std::move(*name), std::move(*value));
  }
  return out;
}

bool redirectUriAllowed(std::string_view uri) {
  // Controls, spaces and non-ASCII bytes fail at once, so the host and port checks below see only
  // printable ASCII.
  if (uri.empty() || uri.size() > 2048) return false;
  for (unsigned char c : uri) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  if (uri.find('#') != std::string_view::npos) return false;
  const size_t sep = uri.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = asciiLower(uri.substr(0, sep));
  const std::string_view rest = uri.substr(sep + 3);
  // The authority runs to the first / or ?, and any @ is refused so no user information can stand
  // before the host.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view port = host.substr(close + 1);
    if (!port.empty() && (port[0] != ':' || port.size() < 2 ||
                          port.substr(1).find_first_not_of("0123456789") != std::string_view::npos)) {
      return false;
    }
    host = host.substr(0, close + 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  if (scheme == "https") return true;
  // Any scheme other than https and http is refused.
  return scheme == "http" && loopbackHost(host);
}

std::string withQuery(const std::string& uri, const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out = uri;
  char sep = uri.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : params) {
    out += sep;
    out.append(url::queryEscape(k)).append("=").append(url::queryEscape(v));
    sep = '&';
  }
  return out;
}

std::expected<Registration, OAuthError> parseRegistration(std::string_view body) {
  const auto metadata = [](std::string why) {
    return std::unexpected(OAuthError{"invalid_client_metadata", std::move(why)});
  };
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return metadata("the registration must be a JSON object");
  Registration r;
  const auto uris = doc->find("redirect_uris");
  // The list is checked as a whole before any URI is looked at; each URI must then be a string
  // that redirectUriAllowed accepts, and the URIs are kept in order.
  if (uris == doc->end() || !uris->is_array() || uris->empty() || uris->size() > kMaxRedirectUris) {
    return std::unexpected(OAuthError{"invalid_redirect_uri", "redirect_uris must list 1 to 8 redirect URIs"});
  }
  for (const auto& u : *uris) {
    if (!u.is_string() || !redirectUriAllowed(u.get<std::string>())) {
      return std::unexpected(OAuthError{"invalid_redirect_uri",
                                        "a redirect URI must be https, or http on a loopback host, without a fragment"});
    }
    r.redirectUris.push_back(u.get<std::string>());
  }
  // Any value but the string none, including a non-string, is refused; an absent field is allowed.
  if (const auto m = doc->find("token_endpoint_auth_method"); m != doc->end() && *m != "none") {
    return metadata("token_endpoint_auth_method must be none: this server issues no client secrets");
  }
  // Absent grant and response type lists are accepted, while present ones may name only what this
  // server issues.
  if (const auto g = doc->find("grant_types"); g != doc->end()) {
    if (!g->is_array()) return metadata("grant_types must be a list");
    for (const auto& t : *g) {
      if (t != "authorization_code" && t != "refresh_token") {
        return metadata("grant_types may name only authorization_code and refresh_token");
      }
    }
  }
  if (const auto t = doc->find("response_types"); t != doc->end()) {
    if (!t->is_array()) return metadata("response_types must be a list");
    for (const auto& v : *t) {
      if (v != "code") return metadata("response_types may name only code");
    }
  }
  // A null client_name is treated as absent and leaves the name empty.
  if (const auto n = doc->find("client_name"); n != doc->end() && !n->is_null()) {
    if (!n->is_string()) return metadata("client_name must be a text");
    r.name = n->get<std::string>();
    if (r.name.size() > kMaxClientNameBytes || !printableText(r.name)) {
      return metadata("client_name must be at most 200 bytes of printable text");
    }
  }
  return r;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace tl::auth
