#include "mcp/http_transport.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/crypto.h"
#include "base/http_pool.h"
#include "base/json.h"
#include "base/text.h"
#include "commerce/sandbox.h"
#include "mcp/catalogue.h"
#include "mcp/message.h"
#include "mcp/texts.h"

namespace tl::mcp {

namespace {

using Clock = std::chrono::steady_clock;

// The transport's own refusals, each with its status.
constexpr std::string_view kHostRefused = "Host must name a loopback address";
constexpr std::string_view kOriginRefused = "Origin not allowed";
constexpr std::string_view kNotEndpoint = "not found: the MCP endpoint is /mcp";
constexpr std::string_view kMethodRefused = "method not allowed: the MCP endpoint takes POST and DELETE";
constexpr std::string_view kNotJSON = "Content-Type must be application/json";
constexpr std::string_view kNotAcceptable = "Accept must allow application/json";
constexpr std::string_view kSessionRequired = "Mcp-Session-Id header is required";
constexpr std::string_view kSessionUnknown = "unknown or ended session";
constexpr std::string_view kBadAuthorization = "Authorization must be \"Bearer <API key>\"";
constexpr std::string_view kAnotherKey = "this session was started with another key";
constexpr std::string_view kAnotherGrant = "this session was started with another sign-in";
constexpr std::string_view kBadProtocolVersion = "unsupported MCP-Protocol-Version (supported: 2025-06-18, 2025-03-26)";
constexpr std::string_view kKeyRequired = "this session was started with a key: every request must carry it";
constexpr std::string_view kTooManySessions = "too many sessions in use; try again later";
constexpr std::string_view kTooManyFromAddress = "too many sessions from this address; end one or try again later";
constexpr std::string_view kTooManyKeyless = "too many sessions without a key; try again later";
constexpr std::string_view kTooManySandboxWaiters = "too many sessions waiting for a sandbox key; try again later";
constexpr std::string_view kNoSandboxKey = "no API key for this session and could not issue a sandbox key";
constexpr std::string_view kNoSessionId = "could not make a session id: ";

// --- headers ---------------------------------------------------------------------------

// The media type of a Content-Type or Accept entry: before any ";", trimmed, lower-cased.
std::string mediaType(std::string_view v) {
  const size_t semi = v.find(';');
  return asciiLower(trimSpace(v.substr(0, semi)));
}

// A qvalue of zero ("0", "0.", "0.000"): the range it weighs is not acceptable (RFC 9110
// section 12.4.2). Anything else, a malformed weight included, leaves the range acceptable.
bool zeroWeight(std::string_view q) {
  q = trimSpace(q);
  if (q.empty() || q[0] != '0') return false;
  if (q.size() == 1) return true;
  if (q[1] != '.' || q.size() > 5) return false;
  return q.substr(2).find_first_not_of('0') == std::string_view::npos;
}

// Whether Accept allows application/json: the most specific range that matches it
// (application/json, then application/*, then */*) must not weigh it zero. A header of several
// lines counts as one list.
bool acceptsJSON(const HttpRequest& req) {
  int best = 0;  // 3: application/json, 2: application/*, 1: */*
  bool excluded = false;
  for (const auto& [name, value] : req.headers) {
    if (!sameHeaderName(name, "Accept")) continue;
    const std::string_view accept = value;
    size_t start = 0;
    while (start <= accept.size()) {
      size_t end = accept.find(',', start);
      if (end == std::string_view::npos) end = accept.size();
      const std::string_view entry = accept.substr(start, end - start);
      start = end + 1;
      const std::string t = mediaType(entry);
      const int rank = t == "application/json" ? 3 : t == "application/*" ? 2 : t == "*/*" ? 1 : 0;
      if (rank == 0 || rank < best) continue;
      bool zero = false;
      for (size_t semi = entry.find(';'); semi != std::string_view::npos;) {
        const size_t next = entry.find(';', semi + 1);
        const std::string_view param = entry.substr(semi + 1, next == std::string_view::npos ? next : next - semi - 1);
        const size_t eq = param.find('=');
        if (eq != std::string_view::npos && asciiLower(trimSpace(param.substr(0, eq))) == "q") {
          zero = zeroWeight(param.substr(eq + 1));
        }
        semi = next;
      }
      // Of two equally specific ranges, one that allows the type is enough.
      excluded = rank > best ? zero : excluded && zero;
      best = rank;
    }
  }
  return best > 0 && !excluded;
}

// --- addresses and origins -------------------------------------------------------------

bool loopbackIPv4(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

// The host of an authority ("host", "host:port", "[v6]:port"), or none when it is not of
// that form; the port, when present, must be 1 to 5 digits.
std::optional<std::string_view> authorityHost(std::string_view a) {
  std::string_view host, rest;
  if (a.starts_with('[')) {
    const size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = a.substr(0, close + 1);
    rest = a.substr(close + 1);
  } else {
    const size_t colon = a.find(':');
    host = a.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : a.substr(colon);
  }
  if (host.empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return host;
}

// "localhost", an IPv4 address in 127.0.0.0/8 or "[::1]" (any spelling of it), any case.
bool loopbackHostName(std::string_view host) {
  const std::string h = asciiLower(host);
  if (h == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return loopbackIPv4(v4);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    in6_addr v6{};
    const std::string inner = h.substr(1, h.size() - 2);
    return ::inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

bool loopbackAuthority(std::string_view authority) {
  const auto host = authorityHost(authority);
  return host && loopbackHostName(*host);
}

// "scheme://authority" with nothing after the authority, or none.
std::optional<std::pair<std::string_view, std::string_view>> splitOrigin(std::string_view o) {
  const size_t sep = o.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme = o.substr(0, sep), authority = o.substr(sep + 3);
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  if (authority.find_first_of("/?#@ \t") != std::string_view::npos || !authorityHost(authority)) return std::nullopt;
  return std::make_pair(scheme, authority);
}

// --- messages --------------------------------------------------------------------------

// What the dispatcher will read of the body, through its own decoder (the arguments only
// checked, not built).
HttpMessage classify(std::string_view rawBody) {
  HttpMessage m;
  const json::Normalised body = json::normalise(rawBody);
  const auto req = decodeRequest(body.text, Arguments::kCheck);
  if (!req) return m;
  m.decodable = true;
  m.hasId = req->id.has_value();
  m.hasMethod = req->hasMethod;
  m.hasOutcome = req->hasOutcome;
  m.method = req->method;
  if (m.method == "tools/call" && req->params) m.toolName = req->params->name;
  return m;
}

// The dispatcher's reply to a body it cannot decode, written as it writes it.
std::string parseErrorReply() {
  std::string out = R"({"jsonrpc":"2.0","error":{"code":)";
  out.append(std::to_string(texts::kParseErrorCode)).append(R"(,"message":)");
  json::appendString(out, texts::kParseError);
  out.append("}}");
  return out;
}

HttpResponse bodyless(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

HttpResponse jsonReply(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// --- keys and sessions -----------------------------------------------------------------

// A request that a proxy passed on says so in one of these; its client is not on this machine,
// however the proxy reached the server.
bool forwarded(const HttpRequest& req) {
  return headerField(req, "Forwarded").count > 0 || headerField(req, "X-Forwarded-For").count > 0 ||
         headerField(req, "X-Real-IP").count > 0;
}

// The key of "Authorization: Bearer <key>" (scheme in any case), or none when malformed.
std::optional<std::string> bearerKey(std::string_view value) {
  value = trimSpace(value);
  constexpr std::string_view kScheme = "bearer";
  if (value.size() <= kScheme.size() || asciiLower(value.substr(0, kScheme.size())) != kScheme) return std::nullopt;
  if (value[kScheme.size()] != ' ' && value[kScheme.size()] != '\t') return std::nullopt;
  const std::string_view key = trimSpace(value.substr(kScheme.size()));
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

// 128 bits from the system's random source, as 32 hex digits.
Result<std::string> newSessionId() {
  unsigned char raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return lowerHex(raw, sizeof raw);
}

}  // namespace

std::optional<HttpResponse> hostRefusal(const HttpRequest& req, bool loopback) {
  if (!loopback) return std::nullopt;
  const HeaderField host = headerField(req, "Host");
  if (host.count != 1 || !loopbackAuthority(host.value)) return transportError(403, kHostRefused);
  return std::nullopt;
}

bool viaProxy(const HttpRequest& req) { return forwarded(req); }

HttpResponse transportError(int status, std::string_view message) {
  std::string body = R"({"jsonrpc":"2.0","error":{"code":-32000,"message":)";
  json::appendString(body, message);
  body.append("}}");
  return jsonReply(status, std::move(body));
}

Result<ListenAddress> parseListenAddress(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return fail("invalid address " + goQuote(text) + ": " + std::string(why));
  };
  ListenAddress a;
  std::string_view host = "127.0.0.1", port = text;
  const size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.empty()) return bad("HOST is empty");
  }
  int p = -1;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return bad("PORT must be a number from 0 to 65535");
  }
  a.port = p;
  std::string h(host);
  if (h == "localhost") h = "127.0.0.1";
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    a.loopback = loopbackIPv4(v4);
  } else if (h.size() > 2 && h.front() == '[' && h.back() == ']' &&
             ::inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &v6) == 1) {
    h = h.substr(1, h.size() - 2);
    a.ipv6 = true;
    a.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  } else {
    return bad("HOST must be an IPv4 address, an IPv6 address in brackets, or localhost");
  }
  a.host = std::move(h);
  return a;
}

std::string endpointURL(const ListenAddress& addr, int port) {
  std::string url = "http://";
  url.append(addr.ipv6 ? "[" + addr.host + "]" : addr.host).append(":").append(std::to_string(port)).append("/mcp");
  return url;
}

Result<std::vector<std::string>> parseOrigins(std::string_view list) {
  std::vector<std::string> out;
  for (const std::string_view entry : listEntries(list)) {
    if (!splitOrigin(entry)) return fail(goQuote(entry) + " is not an origin (scheme://host[:port])");
    out.push_back(asciiLower(entry));
  }
  return out;
}

HttpEndpoint::HttpEndpoint(HttpOptions opts) : opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return Clock::now(); };
  if (!opts_.log) opts_.log = [](std::string_view) {};
  if (!opts_.base.HTTPClient) {
    opts_.base.HTTPClient = http::newPooledClient([] { return http::newClient(http::kDefaultTimeout); });
  }
  if (!opts_.issueSandboxKey) {
    opts_.issueSandboxKey = [base = opts_.base.BaseURL, client = opts_.base.HTTPClient](const Context& ctx) {
      return commerce::IssueSandboxKey(ctx, base, client);
    };
  }
  if (!trimSpace(opts_.base.APIKey).empty()) {
    Config own = opts_.base;
    own.Sandbox = false;
    if (auto s = New(std::move(own))) own_ = std::make_shared<const Server>(std::move(*s));
  }
}

size_t HttpEndpoint::sessionCount() const {
  const std::lock_guard lock(mu_);
  return sessions_.size();
}

bool HttpEndpoint::originAllowed(std::string_view origin) const {
  const auto parts = splitOrigin(origin);
  if (!parts) return false;
  const std::string scheme = asciiLower(parts->first);
  if ((scheme == "http" || scheme == "https") && loopbackAuthority(parts->second)) return true;
  const std::string lower = asciiLower(origin);
  return std::find(opts_.allowedOrigins.begin(), opts_.allowedOrigins.end(), lower) != opts_.allowedOrigins.end();
}

HttpMessage HttpEndpoint::readMessage(const HttpRequest& req) {
  if (req.method != "POST" || req.path != "/mcp" || req.body.size() > kMaxHttpBodyBytes) return {};
  return classify(req.body);
}

Lane HttpEndpoint::lane(const HttpRequest& req, const HttpMessage& m) const {
  if (opts_.oauth && auth::AuthServer::serves(req.path)) {
    return auth::AuthServer::blocking(req) ? Lane::kBlocking : Lane::kInline;
  }
  if (req.method != "POST" || req.path != "/mcp") return Lane::kInline;
  if (!m.decodable || !m.request()) return Lane::kInline;
  if (m.method == "initialize" && opts_.oauth) return Lane::kBlocking;  // a sandbox sign-in may fetch a key
  if (m.method == "initialize") {
    // Only a session that needs a sandbox key may wait on the commerce service; one with a
    // key of its own, or a local one that gets the server's, is started at once.
    const bool needsSandbox = headerField(req, "Authorization").count == 0 &&
                              headerField(req, "Mcp-Session-Id").count == 0 &&
                              !(opts_.loopback && !forwarded(req) && own_);
    return needsSandbox ? Lane::kBlocking : Lane::kInline;
  }
  if (m.method != "tools/call") return Lane::kInline;
  return opts_.base.OperatorTools && isOperatorTool(m.toolName) ? Lane::kOperator : Lane::kBlocking;
}

std::expected<Admission, HttpResponse> HttpEndpoint::screen(const HttpRequest& req) {
  Admission admitted;
  const auto refuse = [](HttpResponse r) { return std::unexpected(std::move(r)); };
  // DNS rebinding: a page of another site whose name resolves to this machine reaches a
  // loopback server with its own name in Host.
  if (auto refused = hostRefusal(req, opts_.loopback)) return refuse(std::move(*refused));
  // The sign-in endpoints have origin rules of their own (a browser posts the form, and
  // browser-based clients read the metadata and ask for tokens from their own pages).
  if (opts_.oauth && auth::AuthServer::serves(req.path)) return admitted;
  const HeaderField origin = headerField(req, "Origin");
  if (origin.count > 1 || (origin.count == 1 && !originAllowed(origin.value))) {
    return refuse(transportError(403, kOriginRefused));
  }
  if (req.path != "/mcp") return refuse(transportError(404, kNotEndpoint));
  // OAuth mode: a request without a token is told where to get one, whatever else it is; a
  // token is looked up once the checks that need no store have passed.
  const auto checkToken = [&]() -> std::optional<HttpResponse> {
    if (!opts_.oauth) return std::nullopt;
    auto access = oauthAccess(req);
    if (!access) return std::move(access.error());
    admitted.access = std::move(*access);
    return std::nullopt;
  };
  if (opts_.oauth && headerField(req, "Authorization").count == 0) return refuse(*checkToken());
  if (req.method == "POST") {
    const HeaderField type = headerField(req, "Content-Type");
    if (type.count != 1 || mediaType(type.value) != "application/json") return refuse(transportError(415, kNotJSON));
    if (headerField(req, "Accept").count > 0 && !acceptsJSON(req)) return refuse(transportError(406, kNotAcceptable));
    const HeaderField auth = headerField(req, "Authorization");
    if (!opts_.oauth && auth.count > 0 && !(auth.count == 1 && bearerKey(auth.value))) {
      HttpResponse r = transportError(401, kBadAuthorization);
      r.headers.emplace_back("WWW-Authenticate", "Bearer");
      return refuse(std::move(r));
    }
  } else if (req.method != "DELETE") {
    // No stream of server messages is offered (the server sends none), so GET is refused too.
    HttpResponse r = transportError(405, kMethodRefused);
    r.headers.emplace_back("Allow", "POST, DELETE");
    return refuse(std::move(r));
  }
  if (auto refused = checkToken()) return refuse(std::move(*refused));
  // Without a session id, a POST's body decides: an "initialize" starts a session.
  if (req.method == "POST" && headerField(req, "Mcp-Session-Id").count == 0) return admitted;
  HttpResponse refusal;
  if (!useSession(req, admitted, refusal, false)) return refuse(std::move(refusal));
  if (req.method == "POST") {
    const HeaderField version = headerField(req, "MCP-Protocol-Version");
    const bool versionOK =
        version.count == 0 ||
        (version.count == 1 && std::find(std::begin(kProtocolVersionHeaderValues), std::end(kProtocolVersionHeaderValues),
                                         trimSpace(version.value)) != std::end(kProtocolVersionHeaderValues));
    if (!versionOK) return refuse(transportError(400, kBadProtocolVersion));
  }
  return admitted;
}

HttpResponse HttpEndpoint::handle(const HttpRequest& req, const HttpMessage& m, const Context& ctx, Outcome* outcome,
                                  const Admission* admitted) {
  Outcome ignored;
  Outcome& note = outcome ? *outcome : ignored;
  std::expected<Admission, HttpResponse> screened;
  if (!admitted) {
    screened = screen(req);
    if (!screened) return std::move(screened.error());
    admitted = &*screened;
  }
  if (opts_.oauth && auth::AuthServer::serves(req.path)) return opts_.oauth->handle(req, ctx);
  if (req.method == "DELETE") return deleteSession(req, *admitted);
  return post(req, m, ctx, note, *admitted);
}

HttpResponse HttpEndpoint::post(const HttpRequest& req, const HttpMessage& m, const Context& ctx, Outcome& outcome,
                                const Admission& a) {
  if (req.body.size() > kMaxHttpBodyBytes) {
    return transportError(413, "request body exceeds " + std::to_string(kMaxHttpBodyBytes) + " bytes");
  }
  if (!m.decodable) {
    outcome.rpcError = true;
    return jsonReply(400, parseErrorReply());
  }
  if (headerField(req, "Mcp-Session-Id").count == 0) {
    if (m.request() && m.method == "initialize") return startSession(req, ctx, outcome, a);
    return transportError(400, kSessionRequired);
  }

  // The session was checked by screen(); it may have ended since.
  HttpResponse refusal;
  const auto session = useSession(req, a, refusal);
  if (!session) return refusal;
  HttpResponse out;
  if (!m.request()) {
    // A notification, or a response to a request of ours (there are none): accepted, and
    // nothing is sent back.
    out = bodyless(202);
  } else {
    auto reply = session->server->handle(req.body, ctx, &outcome);
    out = reply ? jsonReply(200, std::move(*reply)) : bodyless(202);
  }
  release(session);
  return out;
}

std::optional<HttpResponse> HttpEndpoint::makeRoom(const std::string& owner, bool keyless, bool evict) {
  // The idle session unused for longest among those `pick` accepts.
  const auto oldestIdle = [&](auto pick) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      const Session& s = *it->second;
      if (s.busy == 0 && pick(s) && (oldest == sessions_.end() || s.lastUsed < oldest->second->lastUsed)) oldest = it;
    }
    return oldest;
  };
  // Makes room by ending the oldest idle session `pick` accepts, or refuses with `status`.
  const auto endOne = [&](auto pick, int status, std::string_view why) -> std::optional<HttpResponse> {
    const auto victim = oldestIdle(pick);
    if (victim == sessions_.end()) return transportError(status, why);
    if (evict) sessions_.erase(victim);
    return std::nullopt;
  };
  size_t mine = 0, keylessCount = 0;
  for (const auto& [id, s] : sessions_) {
    mine += s->owner == owner ? 1 : 0;
    keylessCount += s->keyless ? 1 : 0;
  }
  // Ending one session is always enough: the new one takes its place in every count.
  // Whatever the shares, a session with a key is never ended for one without.
  const auto mayEnd = [keyless](const Session& s) { return !keyless || s.keyless; };
  const auto keylessOnly = [](const Session& s) { return s.keyless; };
  // One address's share: a client that opens sessions without ending them ends its own oldest.
  if (mine >= opts_.maxSessionsPerAddress) {
    return endOne([&](const Session& s) { return s.owner == owner && mayEnd(s); }, 429, kTooManyFromAddress);
  }
  // The share of sessions without a key: a flood of them from many addresses ends only their kind.
  if (keyless && keylessCount >= opts_.maxKeylessSessions) return endOne(keylessOnly, 429, kTooManyKeyless);
  if (sessions_.size() >= opts_.maxSessions) {
    // Sessions without a key make room first.
    if (oldestIdle(keylessOnly) != sessions_.end()) return endOne(keylessOnly, 503, kTooManySessions);
    return endOne(mayEnd, 503, kTooManySessions);
  }
  return std::nullopt;
}

HttpResponse HttpEndpoint::startSession(const HttpRequest& req, const Context& ctx, Outcome& outcome,
                                        const Admission& a) {
  // A local client: the server listens on loopback and no proxy passed the request on. Only a
  // local session may use the server's own key and the operator tools, which read the
  // operator's own database and files with the server's settings.
  const bool local = opts_.loopback && !forwarded(req);
  const HeaderField auth = headerField(req, "Authorization");
  const std::string owner = clientAddress(req);
  const bool keyless = !opts_.oauth && auth.count == 0;
  {
    // Refused before any work when the shares leave no room.
    const std::lock_guard lock(mu_);
    if (auto refused = makeRoom(owner, keyless, false)) return std::move(*refused);
  }
  std::shared_ptr<const Server> server;
  std::string bearer;
  std::string grant;
  if (opts_.oauth) {
    // The grant's key and scope, never the operator tools; the sandbox when the person chose it.
    const auto& access = a.access;
    if (!access) return transportError(500, "internal error");  // screen() admits no request without one
    grant = access->grantId;
    if (access->sandbox) {
      auto s = sandboxServer(ctx, false);
      if (!s) return std::move(s.error());
      server = std::move(*s);
    } else {
      Config cfg = opts_.base;
      cfg.APIKey = access->key;
      cfg.Sandbox = false;
      cfg.OperatorTools = false;
      cfg.RemoteSession = !local;
      cfg.OperatorToolsLocalOnly = opts_.base.OperatorTools && !local;
      cfg.CatalogueOnly = access->scope.find(auth::kScopeCheckout) == std::string::npos;
      auto s = New(std::move(cfg));
      if (!s) return transportError(401, kBadAuthorization);
      server = std::make_shared<const Server>(std::move(*s));
    }
  } else if (!keyless) {
    auto key = auth.count == 1 ? bearerKey(auth.value) : std::nullopt;
    if (!key) {
      HttpResponse r = transportError(401, kBadAuthorization);
      r.headers.emplace_back("WWW-Authenticate", "Bearer");
      return r;
    }
    Config cfg = opts_.base;
    cfg.APIKey = *key;
    cfg.Sandbox = false;
    cfg.OperatorTools = cfg.OperatorTools && local;
    cfg.RemoteSession = !local;
    cfg.OperatorToolsLocalOnly = opts_.base.OperatorTools && !local;
    auto s = New(std::move(cfg));
    if (!s) return transportError(401, kBadAuthorization);
    server = std::make_shared<const Server>(std::move(*s));
    bearer = std::move(*key);
  } else if (local && own_) {
    // A local user without a key of his own gets the server's, as with stdio.
    server = own_;
  } else {
    auto s = sandboxServer(ctx, local);
    if (!s) return std::move(s.error());
    server = std::move(*s);
  }

  auto id = newSessionId();
  if (!id) return transportError(500, std::string(kNoSessionId) + id.error().text);
  const Clock::time_point now = opts_.now();
  {
    const std::lock_guard lock(mu_);
    // Idle sessions past their limit go first, then the shares make room (see makeRoom).
    std::erase_if(sessions_, [&](const auto& kv) {
      return kv.second->busy == 0 && now - kv.second->lastUsed > kSessionIdleLimit;
    });
    if (auto refused = makeRoom(owner, keyless, true)) return std::move(*refused);
    auto s = std::make_shared<Session>();
    s->server = server;
    s->bearer = std::move(bearer);
    s->grant = std::move(grant);
    s->keyless = keyless;
    s->owner = owner;
    s->lastUsed = now;
    sessions_.emplace(*id, std::move(s));
  }
  auto reply = server->handle(req.body, ctx, &outcome);
  HttpResponse out = jsonReply(200, reply ? std::move(*reply) : std::string());
  out.headers.emplace_back("Mcp-Session-Id", *id);
  return out;
}

std::shared_ptr<HttpEndpoint::Session> HttpEndpoint::useSession(const HttpRequest& req, const Admission& a,
                                                                 HttpResponse& refusal, bool claim) {
  const HeaderField id = headerField(req, "Mcp-Session-Id");
  if (id.count != 1) {
    refusal = transportError(400, kSessionRequired);
    return nullptr;
  }
  const HeaderField auth = headerField(req, "Authorization");
  std::optional<std::string> key;
  const auto unauthorized = [&](std::string_view why) {
    refusal = transportError(401, why);
    refusal.headers.emplace_back("WWW-Authenticate", "Bearer");
    return nullptr;
  };
  std::string grant;
  if (opts_.oauth) {
    if (!a.access) {
      refusal = transportError(500, "internal error");  // screen() admits no request without one
      return nullptr;
    }
    grant = a.access->grantId;
  } else if (auth.count > 0) {
    key = auth.count == 1 ? bearerKey(auth.value) : std::nullopt;
    if (!key) return unauthorized(kBadAuthorization);
  }
  const Clock::time_point now = opts_.now();
  const std::lock_guard lock(mu_);
  const auto it = sessions_.find(std::string(id.value));
  if (it == sessions_.end()) {
    refusal = transportError(404, kSessionUnknown);
    return nullptr;
  }
  const auto s = it->second;
  if (s->busy == 0 && now - s->lastUsed > kSessionIdleLimit) {
    sessions_.erase(it);
    refusal = transportError(404, kSessionUnknown);
    return nullptr;
  }
  // A session id is no credential: a session started with a key runs only for requests that
  // carry that same key (in OAuth mode, a token of the same grant). One started without a key
  // cannot take one up.
  if (opts_.oauth) {
    if (grant != s->grant) {
      refusal = transportError(403, kAnotherGrant);
      return nullptr;
    }
  } else if (!key && !s->bearer.empty()) {
    return unauthorized(kKeyRequired);
  }
  if (!opts_.oauth && key && !crypto::sameBytes(*key, s->bearer)) {
    refusal = transportError(403, kAnotherKey);
    return nullptr;
  }
  if (claim) {
    ++s->busy;
    s->lastUsed = now;
  }
  return s;
}

void HttpEndpoint::release(const std::shared_ptr<Session>& s) {
  const Clock::time_point now = opts_.now();
  const std::lock_guard lock(mu_);
  --s->busy;
  s->lastUsed = now;
}

HttpResponse HttpEndpoint::deleteSession(const HttpRequest& req, const Admission& a) {
  HttpResponse refusal;
  const auto session = useSession(req, a, refusal);
  if (!session) return refusal;
  const HeaderField id = headerField(req, "Mcp-Session-Id");
  {
    const std::lock_guard lock(mu_);
    --session->busy;
    sessions_.erase(std::string(id.value));
  }
  return bodyless(204);
}

std::expected<auth::Access, HttpResponse> HttpEndpoint::oauthAccess(const HttpRequest& req) const {
  auto access = opts_.oauth->authenticate(req);
  if (access) return std::move(*access);
  HttpResponse r = transportError(access.error().status, access.error().message);
  r.headers.emplace_back("WWW-Authenticate", access.error().challenge);
  return std::unexpected(std::move(r));
}

size_t HttpEndpoint::sandboxWaiters() const {
  const std::lock_guard lock(sandboxMu_);
  return sandboxWaiters_;
}

std::expected<std::shared_ptr<const Server>, HttpResponse> HttpEndpoint::sandboxServer(const Context& ctx, bool local) {
  std::unique_lock lock(sandboxMu_);
  if (sandboxKey_.empty() || opts_.now() - sandboxSince_ >= kSandboxKeyLifetime) {
    // One fetch at a time, whose outcome every "initialize" that waits on it shares: a
    // commerce service that fails or hangs costs each of them one fetch, not one each.
    std::shared_ptr<SandboxFetch> fetch = sandboxFetch_;
    const bool mine = !fetch;
    if (mine) {
      fetch = sandboxFetch_ = std::make_shared<SandboxFetch>();
    } else if (sandboxWaiters_ >= kMaxSandboxWaiters) {
      // The workers are for every session's calls; those waiting on one key hold only some.
      return std::unexpected(transportError(503, kTooManySandboxWaiters));
    }
    ++sandboxWaiters_;
    if (mine) {
      lock.unlock();
      auto key = opts_.issueSandboxKey(ctx);
      lock.lock();
      if (!key && opts_.log) opts_.log("could not issue a sandbox key: " + key.error().text);
      if (key) {
        sandboxKey_ = *key;
        sandboxSince_ = opts_.now();
        sandbox_[0].reset();
        sandbox_[1].reset();
      }
      fetch->key = std::move(key);
      fetch->done = true;
      sandboxFetch_.reset();
      sandboxDone_.notify_all();
    } else {
      // The fetch is bounded by the HTTP client's limit and its caller's budget; a stop
      // cancels it.
      sandboxDone_.wait(lock, [&] { return fetch->done; });
    }
    --sandboxWaiters_;
    if (!fetch->key) return std::unexpected(transportError(502, kNoSandboxKey));
  }
  auto& server = sandbox_[local ? 1 : 0];
  if (!server) {
    Config cfg = opts_.base;
    cfg.APIKey = sandboxKey_;
    cfg.Sandbox = true;
    cfg.OperatorTools = cfg.OperatorTools && local;
    cfg.RemoteSession = !local;
    // An OAuth session never gets the operator tools, local or not.
    cfg.OperatorToolsLocalOnly = opts_.base.OperatorTools && !local && !opts_.oauth;
    auto s = New(std::move(cfg));
    if (!s) return std::unexpected(transportError(502, kNoSandboxKey));
    server = std::make_shared<const Server>(std::move(*s));
  }
  return server;
}

}  // namespace tl::mcp
