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
#include "base/settings.h"

namespace tl::http {

struct Request {
  std::string method;  // "GET", "POST", "PUT"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When non-zero, at most this many bytes of the body are read (never more than the
  // client's own bound); the rest is not.
  size_t bodyLimit = 0;
  // Where the proxy and CA settings come from (see Route); none: the program's own.
  std::shared_ptr<const Settings> settings = nullptr;
};

// How a request reaches its server, from the settings that curl's command-line tool and
// OpenSSL would read from the environment: the proxy of its scheme ("http_proxy" for http;
// "https_proxy" or "HTTPS_PROXY" for https), else "all_proxy" or "ALL_PROXY"; the hosts that
// bypass it ("no_proxy" or "NO_PROXY"); a CA bundle ("CURL_CA_BUNDLE", else "SSL_CERT_FILE")
// and CA directory ("SSL_CERT_DIR"). The client sets each as an option of the transfer, so
// that a proxy or CA named in a .env file applies to the run that loaded it; libcurl itself
// reads no environment.
struct Route {
  std::string proxy;  // empty: none
  std::string noProxy;
  std::string caFile;  // empty: the built-in default
  std::string caDir;
};
Route routeFor(const Settings& settings, std::string_view url);

struct Response {
  int status = 0;
  std::string statusLine;  // code and reason phrase, for example "404 Not Found"
  std::string body;
  // Set when the body could not be read to its end (the bytes read so far are in body),
  // including "reply body exceeds %d bytes" when the read bound cut it.
  std::optional<Error> readError;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends one request and reads its reply. Fails when no reply status arrived (no
  // connection, time-out, cancelled context): the text is the transport's own message; the
  // kind tells a time-out (kTimedOut) and a cancelled context (kCancelled) apart. The
  // exchange's limit is cut to what is left of the context's budget; a request made once the
  // budget is spent fails at once, and an exchange the budget cut fails, with
  // "time budget of %d s spent" (kTimedOut). A request that checkHeaders refuses is never
  // sent and fails with its text.
  virtual Result<Response> send(const Context& ctx, const Request& req) = 0;
};

// The longest URL a request may have. libcurl refuses a request of a megabyte or more with
// "Out of memory", and servers commonly refuse URLs beyond 8 KiB; this bound turns an
// oversized query into a clear error before anything is sent.
inline constexpr size_t kMaxURLBytes = 65536;

// The most bytes read from one reply body: the bound on one frame of the serve loop, since a
// reply passes into a tool result. A larger reply fails instead of exhausting memory.
inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;

// Checks that a URL can carry a request: absolute, with a scheme and a host, well formed,
// at most kMaxURLBytes long. Fails with the parser's message or "URL longer than %d bytes".
Result<void> checkURL(const std::string& url);

// Checks that no header value holds a carriage return, a line feed or a NUL byte: the first
// two would end the header line and start another of the value's choosing, the last would
// cut the value short. Fails with "invalid value for header %q: it holds a CR, LF or NUL
// byte"; the value itself, often a secret, is never shown.
Result<void> checkHeaders(const std::vector<std::pair<std::string, std::string>>& headers);

// A libcurl client whose whole exchange (connect, send, wait, read) is limited to
// `timeout` and which reads at most `maxReplyBytes` of a reply body. It keeps its
// connections open between requests; not for use from two threads at once.
std::shared_ptr<Client> newClient(std::chrono::milliseconds timeout, size_t maxReplyBytes = kMaxReplyBytes);

// The limit of the commerce API client.
inline constexpr std::chrono::milliseconds kDefaultTimeout{20000};

}  // namespace tl::http
