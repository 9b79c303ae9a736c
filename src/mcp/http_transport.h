// The Streamable HTTP transport's request handling, apart from any HTTP library: sessions and
// the key each one runs with, the Origin and Host checks, the transport's status codes, and
// the same dispatcher as the stdio loop for every message, so that a request gets the same
// JSON-RPC reply over either transport. The HTTP server (mcp/http_server.h) reads each
// request, hands it over as an HttpRequest and writes the HttpResponse back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/server.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_message.h"
#include "mcp/server.h"

namespace tl::mcp {

// The bounds of the transport, each explained where it is enforced.
inline constexpr size_t kMaxHttpBodyBytes = size_t{1} << 20;  // 1 MiB
inline constexpr size_t kMaxSessions = 1024;
inline constexpr size_t kMaxSessionsPerAddress = 64;
inline constexpr size_t kMaxKeylessSessions = kMaxSessions / 2;
inline constexpr size_t kMaxSandboxWaiters = 8;
inline constexpr std::chrono::minutes kSessionIdleLimit{30};
inline constexpr std::chrono::minutes kSandboxKeyLifetime{60};

// The protocol versions a request of a session may name in MCP-Protocol-Version: the one
// "initialize" answers, and the one a client without the header is assumed to speak.
inline constexpr std::string_view kProtocolVersionHeaderValues[] = {"2025-06-18", "2025-03-26"};

using ::tl::HttpRequest;
using ::tl::HttpResponse;

// A transport-level refusal: the status with a JSON-RPC error reply without an id, code
// -32000 and `message`.
HttpResponse transportError(int status, std::string_view message);

// The Host check of a server that listens on a loopback address (`loopback`): a page of
// another site whose name resolves to this machine (DNS rebinding) carries its own name in
// Host. The 403 for a Host that is not localhost, a 127.x.x.x address or [::1], or none.
std::optional<HttpResponse> hostRefusal(const HttpRequest& req, bool loopback);

// Whether a proxy passed the request on: it carries Forwarded, X-Forwarded-For or X-Real-IP.
bool viaProxy(const HttpRequest& req);

// What the transport reads of a POST body before the message is dispatched, through the
// dispatcher's own decoder (mcp/message.h): `decodable` is its verdict, so that the status is
// 400 exactly when the reply would be the parse error (-32700).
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
// on anything), on a worker (a tool call, or an "initialize" without a key that may fetch a
// sandbox key), or in the lane of operator tool calls.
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
  // session. Operator runs of different sessions run side by side (see the server's lane).
  Config base;
  bool loopback = true;                     // the server listens on a loopback address
  std::vector<std::string> allowedOrigins;  // beyond the loopback origins, lower-cased
  // Issues a sandbox key (default: IssueSandboxKey with the base URL and client).
  std::function<Result<std::string>(const Context&)> issueSandboxKey;
  // The clock of session expiry and sandbox key renewal (default: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> now;
  // Receives one line (no line feed) for the server's log: what a client is not told, such
  // as why a sandbox key could not be issued. Never a key. Default: dropped.
  std::function<void(std::string_view line)> log;
  // The OAuth mode ("--auth oauth"): set, every request to /mcp carries an access token of
  // this authorization server, whose endpoints the transport serves too; keys and the
  // server's own key are not taken.
  std::shared_ptr<auth::AuthServer> oauth;
  size_t maxSessions = kMaxSessions;
  size_t maxSessionsPerAddress = kMaxSessionsPerAddress;
  size_t maxKeylessSessions = kMaxKeylessSessions;
};

using ::tl::clientAddress;

// What screen() learnt of a request it lets through, for handle() to go on from: in OAuth
// mode, the access its token gives (the store is read once per request).
struct Admission {
  std::optional<auth::Access> access;
};

class HttpEndpoint {
 public:
  explicit HttpEndpoint(HttpOptions opts);
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // The message of a POST to the endpoint, read once per request for lane() and handle();
  // nothing is read of any other request, or of a body over kMaxHttpBodyBytes.
  static HttpMessage readMessage(const HttpRequest& req);

  // The checks that need no body, for a request whose header block has just been read (its
  // body empty or not yet read): Host, Origin, path, method, Content-Type, Accept, and for a
  // request that names a session, the session, its key and the protocol version. Returns the
  // refusal, or what it learnt when the body is worth reading.
  std::expected<Admission, HttpResponse> screen(const HttpRequest& head);

  // Answers one request at the MCP endpoint "/mcp"; `m` is readMessage(req). Safe to call
  // from several threads at once; a tool call runs with `ctx`.
  // With `outcome`, tells what became of the message (a JSON-RPC error, a tool error, a spent
  // time budget) there.
  // The request is screened first, unless `admitted` is what screen() said of it.
  HttpResponse handle(const HttpRequest& req, const HttpMessage& m, const Context& ctx, Outcome* outcome = nullptr,
                      const Admission* admitted = nullptr);
  HttpResponse handle(const HttpRequest& req, const Context& ctx) { return handle(req, readMessage(req), ctx); }

  // Where `req` is best carried out (see Lane), from its message `m` (readMessage(req)).
  Lane lane(const HttpRequest& req, const HttpMessage& m) const;
  Lane lane(const HttpRequest& req) const { return lane(req, readMessage(req)); }

  size_t sessionCount() const;
  // The server's log of HttpOptions (never empty: a default drops the lines).
  std::function<void(std::string_view line)> logger() const { return opts_.log; }
  // The "initialize" requests waiting for a sandbox key being fetched.
  size_t sandboxWaiters() const;

 private:
  struct Session {
    std::shared_ptr<const Server> server;
    std::string bearer;  // the key of its "initialize", empty when it had none
    std::string grant;   // the OAuth grant it was started with (OAuth mode)
    bool keyless = true;  // started without a key or token
    std::string owner;   // clientAddress() of its "initialize"
    std::chrono::steady_clock::time_point lastUsed;
    int busy = 0;  // requests being handled
  };
  using Sessions = std::unordered_map<std::string, std::shared_ptr<Session>>;

  // One fetch of a sandbox key, whose outcome every "initialize" waiting on it shares.
  struct SandboxFetch {
    bool done = false;
    Result<std::string> key = std::string();
  };

  // `a` is the request's admission: in OAuth mode, its access is set.
  HttpResponse post(const HttpRequest& req, const HttpMessage& m, const Context& ctx, Outcome& outcome,
                    const Admission& a);
  HttpResponse startSession(const HttpRequest& req, const Context& ctx, Outcome& outcome, const Admission& a);
  HttpResponse deleteSession(const HttpRequest& req, const Admission& a);
  // The session a request names, checked against its key (OAuth mode: its grant, from `a`);
  // `refusal` is set when there is none to use. With `claim`, the session counts the request
  // as being handled.
  std::shared_ptr<Session> useSession(const HttpRequest& req, const Admission& a, HttpResponse& refusal,
                                      bool claim = true);
  // OAuth mode: the access of the request's token, or the 401 to send.
  std::expected<auth::Access, HttpResponse> oauthAccess(const HttpRequest& req) const;
  // Makes room in the table for a new session of `owner`, keyless or not, within the shares
  // (mu_ held); with `evict` false, only tells whether there would be room. Returns the refusal
  // when there is none.
  std::optional<HttpResponse> makeRoom(const std::string& owner, bool keyless, bool evict);
  void release(const std::shared_ptr<Session>& s);
  // The shared sandbox server, with or without the operator tools (`local`); the refusal
  // when no sandbox key can be had.
  std::expected<std::shared_ptr<const Server>, HttpResponse> sandboxServer(const Context& ctx, bool local);
  bool originAllowed(std::string_view origin) const;

  HttpOptions opts_;
  std::shared_ptr<const Server> own_;  // the server's own key, for key-less local sessions

  mutable std::mutex mu_;
  Sessions sessions_;

  mutable std::mutex sandboxMu_;  // guards what follows; never held during a fetch
  std::condition_variable sandboxDone_;
  std::shared_ptr<SandboxFetch> sandboxFetch_;  // the fetch in flight, if any
  size_t sandboxWaiters_ = 0;
  std::string sandboxKey_;
  std::chrono::steady_clock::time_point sandboxSince_;
  std::shared_ptr<const Server> sandbox_[2];  // for remote clients, for local ones
};

}  // namespace tl::mcp
