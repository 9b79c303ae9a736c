/*
 * Helpers that read an HttpRequest: header lookup without regard to ASCII case, address checks
 * through inet_pton, and clientAddress. clientAddress trusts forwarding headers only when the
 * connection came from a loopback address.
 */
#include "base/http_message.h"

#include <arpa/inet.h>

#include "base/text.h"

namespace tl {

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool sameHeaderName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

bool isIPAddress(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, s.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

HeaderField headerField(const HttpRequest& req, std::string_view name) {
  HeaderField h;
  for (const auto& [k, v] : req.headers) {
    if (!sameHeaderName(k, name)) continue;
    // Every occurrence is counted but only the first value kept; value points into req, so it is
    // valid only while req lives.
    if (h.count++ == 0) h.value = v;
  }
  return h;
}

bool loopbackAddress(std::string_view address) {
  const std::string a(address);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return ::inet_pton(AF_INET6, a.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string clientAddress(const HttpRequest& req) {
  if (!loopbackAddress(req.peer)) return req.peer;
  // A proxy in front appends the address it took the request from; the entries before it are
  // the client's own word.
  std::string_view named = headerField(req, "X-Forwarded-For").value;
  if (const size_t comma = named.rfind(','); comma != std::string_view::npos) named = named.substr(comma + 1);
  named = trimSpace(named);
  if (named.empty()) named = trimSpace(headerField(req, "X-Real-IP").value);
  // Cut to INET6_ADDRSTRLEN bytes; if what remains is not a valid address, the peer's own address
  // is used.
  const std::string address(named.substr(0, INET6_ADDRSTRLEN));
  return isIPAddress(address) ? address : req.peer;
}

}  // namespace tl
