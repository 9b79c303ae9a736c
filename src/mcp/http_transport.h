// The Streamable HTTP transport's request handling, apart from any HTTP library: sessions and
// the key each one runs with, the Origin and Host checks, the transport's status codes, and
// the same dispatcher as the stdio loop for every message, so that a request gets the same
// JSON-RPC reply over either transport. The HTTP server (mcp/http_server.h) reads each
// request, hands it over as an HttpRequest and writes the HttpResponse back.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/server.h"

namespace tl::mcp {

// The bounds of the transport, each explained where it is enforced.
inline constexpr size_t kMaxHttpBodyBytes = size_t{1} << 20;  // 1 MiB
inline constexpr size_t kMaxSessions = 1024;
inline constexpr std::chrono::minutes kSessionIdleLimit{30};
inline constexpr std::chrono::minutes kSandboxKeyLifetime{60};

// The protocol versions a request of a session may name in MCP-Protocol-Version: the one
// "initialize" answers, and the one a client without the header is assumed to speak.
inline constexpr std::string_view kProtocolVersionHeaderValues[] = {"2025-06-18", "2025-03-26"};

struct HttpRequest {
  std::string method;                                        // "POST", "GET", ...
  std::string path;                                          // the target's path, without the query
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string body;                                          // application/json when not empty
};

// A transport-level refusal: the status with a JSON-RPC error reply without an id, code
// -32000 and `message`.
HttpResponse transportError(int status, std::string_view message);

// What the transport reads of a POST body before the message is dispatched. `decodable`
// follows the dispatcher: one JSON object whose "method", when present, is text or null.
struct HttpMessage {
  bool decodable = false;
  bool hasId = false;
  bool hasMethod = false;
  bool hasOutcome = false;  // "result" or "error"
  std::string method;
  std::string toolName;  // of "tools/call"

  // A request expects a reply: it has an id and is not a response (no method, but a result
  // or an error) to a request of ours.
  bool request() const { return hasId && (hasMethod || !hasOutcome); }
};

// Where a request is best carried out: at once on the thread that read it (it cannot wait
// on anything), on a worker (a tool call or an "initialize" that may fetch a sandbox key),
// or in the one lane of operator tool calls.
enum class Lane { kInline, kBlocking, kOperator };

// `[HOST:]PORT` of the --http option.
struct ListenAddress {
  std::string host;  // an IPv4 or IPv6 address, as the socket is bound to it
  int port = 0;
  bool loopback = false;  // 127.0.0.0/8 or ::1
  bool ipv6 = false;
};
// HOST is an IPv4 address, an IPv6 address in brackets or "localhost" (127.0.0.1), and
// defaults to 127.0.0.1; PORT is 0 to 65535, 0 picking a free port. Names other than
// localhost are refused: what they resolve to is not known when the server starts, and
// whether it is a loopback address decides what the server offers. Fails with
// "invalid address %q: ...".
Result<ListenAddress> parseListenAddress(std::string_view text);
// "http://HOST:PORT/mcp", with the IPv6 address in brackets.
std::string endpointURL(const ListenAddress& addr, int port);

// A comma-separated list of origins ("scheme://host[:port]", as a browser sends them), for
// TRADELOOM_MCP_ALLOWED_ORIGINS; blanks between entries are ignored. Returns them lower-cased.
// Fails with "%q is not an origin (scheme://host[:port])".
Result<std::vector<std::string>> parseOrigins(std::string_view list);

struct HttpOptions {
  // The configuration every session's server is made from. Its APIKey is the server's own
  // (blank: none); its HTTPClient must be safe for concurrent use and is shared by every
  // session. The operator runners are wrapped so that they run one at a time.
  Config base;
  bool loopback = true;                     // the server listens on a loopback address
  std::vector<std::string> allowedOrigins;  // beyond the loopback origins, lower-cased
  // Issues a sandbox key (default: IssueSandboxKey with the base URL and client).
  std::function<Result<std::string>(const Context&)> issueSandboxKey;
  // The clock of session expiry and sandbox key renewal (default: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> now;
  size_t maxSessions = kMaxSessions;
};

class HttpEndpoint {
 public:
  explicit HttpEndpoint(HttpOptions opts);
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // The message of a POST to the endpoint, read once per request for lane() and handle();
  // nothing is read of any other request, or of a body over kMaxHttpBodyBytes.
  static HttpMessage readMessage(const HttpRequest& req);

  // Answers one request at the MCP endpoint "/mcp"; `m` is readMessage(req). Safe to call
  // from several threads at once; a tool call runs with `ctx`.
  HttpResponse handle(const HttpRequest& req, const HttpMessage& m, const Context& ctx);
  HttpResponse handle(const HttpRequest& req, const Context& ctx) { return handle(req, readMessage(req), ctx); }

  // Where `req` is best carried out (see Lane), from its message `m` (readMessage(req)).
  Lane lane(const HttpRequest& req, const HttpMessage& m) const;
  Lane lane(const HttpRequest& req) const { return lane(req, readMessage(req)); }

  size_t sessionCount() const;

 private:
  struct Session {
    std::shared_ptr<const Server> server;
    std::string bearer;  // the key of its "initialize", empty when it had none
    std::chrono::steady_clock::time_point lastUsed;
    int busy = 0;  // requests being handled
  };

  HttpResponse post(const HttpRequest& req, const HttpMessage& m, const Context& ctx);
  HttpResponse startSession(const HttpRequest& req, const Context& ctx);
  HttpResponse deleteSession(const HttpRequest& req);
  // The session a request names, checked against its key; `refusal` is set when there is
  // none to use.
  std::shared_ptr<Session> useSession(const HttpRequest& req, HttpResponse& refusal);
  void release(const std::shared_ptr<Session>& s);
  // The shared sandbox server, with or without the operator tools (`local`).
  Result<std::shared_ptr<const Server>> sandboxServer(const Context& ctx, bool local);
  bool originAllowed(std::string_view origin) const;

  HttpOptions opts_;
  std::shared_ptr<const Server> own_;  // the server's own key, for key-less local sessions

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;

  std::mutex sandboxMu_;  // held while a sandbox key is fetched: one request for all waiting
  std::string sandboxKey_;
  std::chrono::steady_clock::time_point sandboxSince_;
  std::shared_ptr<const Server> sandbox_[2];  // for remote clients, for local ones
};

}  // namespace tl::mcp
