// The HTTP client behind an interface: requests with method, URL, headers and body, a total
// time limit per exchange, whole-body reads, the status code. The libcurl implementation
// sends the path exactly as built (no dot-segment removal), speaks only http and https,
// and does not follow redirects, so a key sent in a header never travels to another host.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tl::http {

struct Request {
  std::string method;  // "GET", "POST", "PUT"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When non-zero, at most this many bytes of the body are read; the rest is not.
  size_t bodyLimit = 0;
};

struct Response {
  int status = 0;
  std::string statusLine;  // code and reason phrase, for example "404 Not Found"
  std::string body;
  // Set when the body could not be read to its end (the bytes read so far are in body),
  // including when bodyLimit cut it.
  std::optional<Error> readError;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends one request and reads its reply. Fails when no reply status arrived (no
  // connection, time-out, cancelled context): the text is the transport's own message; the
  // kind tells a time-out (kTimedOut) and a cancelled context (kCancelled) apart.
  virtual Result<Response> send(const Context& ctx, const Request& req) = 0;
};

// Checks that a URL can carry a request: absolute, with a scheme and a host, well formed.
// Fails with the parser's message.
Result<void> checkURL(const std::string& url);

// A libcurl client whose whole exchange (connect, send, wait, read) is limited to
// `timeout`. It keeps its connections open between requests; not for use from two
// threads at once.
std::shared_ptr<Client> newClient(std::chrono::milliseconds timeout);

// The limit of the commerce API client.
inline constexpr std::chrono::milliseconds kDefaultTimeout{20000};

}  // namespace tl::http
