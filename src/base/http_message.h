// A request to this program's HTTP server and its response, as values apart from any HTTP
// library: the server reads each request into an HttpRequest, and whoever answers it returns
// an HttpResponse that the server writes back.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tl {

struct HttpRequest {
  std::string method;                                        // "POST", "GET", ...
  std::string path;                                          // the target's path, without the query
  std::string query;                                         // the target after "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;
  std::string peer;  // the address the connection came from, without the port; empty when unknown
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string body;
  std::string contentType = "application/json";  // sent when the body is not empty
};

// One header of a request: how often it came and its first value. Names compare without
// regard to ASCII case.
struct HeaderField {
  int count = 0;
  std::string_view value;
};
HeaderField headerField(const HttpRequest& req, std::string_view name);
// Whether two header names are the same, without regard to ASCII case.
bool sameHeaderName(std::string_view a, std::string_view b);

// Whether `text` is an IPv4 or IPv6 address.
bool isIPAddress(std::string_view text);

// Whether `address` (an IPv4 or IPv6 address as text) is a loopback one: 127.0.0.0/8 or ::1.
bool loopbackAddress(std::string_view address);

// The address a request's client is counted under: the connection's own, or, when the
// connection came from this machine (a proxy in front), the client address the proxy names
// (the last X-Forwarded-For entry, else X-Real-IP) when that is an IP address.
std::string clientAddress(const HttpRequest& req);

}  // namespace tl
