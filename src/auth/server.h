// The server's own OAuth 2.1 authorization server, for the HTTP transport's "--auth oauth"
// mode: a person signs in once in a browser with their commerce API key, which the server
// checks with the commerce service and keeps; the client gets tokens bound to that key and
// never the key. Its endpoints are request-to-response functions, as the transport's are:
//   /.well-known/oauth-protected-resource[/mcp]  protected resource metadata (RFC 9728)
//   /.well-known/oauth-authorization-server      authorization server metadata (RFC 8414)
//   /register                                    dynamic client registration (RFC 7591)
//   /authorize                                   the sign-in page and its form (PKCE S256 only)
//   /token                                       codes and refresh tokens for tokens (RFC 6749)
//   /revoke                                      token revocation (RFC 7009)
// and authenticate() turns the bearer token of a request to /mcp into the grant's access.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/store.h"
#include "base/context.h"
#include "base/http_message.h"

namespace tl::auth {

// The lifetimes chosen here, in seconds: a code is exchanged by the client right after the
// redirect; an access token is short, since it is re-checked on every request and a refresh
// costs one round trip; a refresh token lasts a month, renewed at every refresh; a sign-in form
// must be sent within 10 minutes of its rendering.
inline constexpr UnixSeconds kCodeLifetime = 60;
inline constexpr UnixSeconds kAccessLifetime = 3600;
inline constexpr UnixSeconds kRefreshLifetime = 30 * 24 * 3600;
inline constexpr UnixSeconds kFormLifetime = 600;
// Registrations: at most kMaxClients kept (the oldest that never got a grant makes room), at
// most kRegistrationsPerHour from one address. Refused keys: after kRefusedKeysPerWindow from
// one address within kRefusedKeyWindow, the sign-in form answers 429 until the window ends.
inline constexpr size_t kMaxClients = 10000;
inline constexpr size_t kRegistrationsPerHour = 20;
inline constexpr size_t kRefusedKeysPerWindow = 5;
inline constexpr UnixSeconds kRefusedKeyWindow = 15 * 60;
// The largest body of a form, a token request or a registration.
inline constexpr size_t kMaxAuthBodyBytes = 16 * 1024;

inline constexpr std::string_view kScopeCatalog = "catalog";
inline constexpr std::string_view kScopeCheckout = "checkout";

// What the commerce service said of a key the person entered.
enum class KeyCheck { kAccepted, kRefused, kUnreachable };

struct AuthOptions {
  // The URL clients use ("https://mcp.example.com", no path, no trailing "/"): the issuer, and
  // with "/mcp" the resource.
  std::string publicURL;
  std::shared_ptr<Store> store;
  // Unix seconds (default: the system clock).
  std::function<UnixSeconds()> now;
  std::function<KeyCheck(const Context& ctx, const std::string& key)> checkKey;
  // Origins besides the public one from which the sign-in form may be posted.
  std::function<bool(std::string_view origin)> originAllowed;
  // One line for the server's log; never a key or token.
  std::function<void(std::string_view line)> log;
};

// The access a token gives at /mcp.
struct Access {
  std::string grantId;
  std::string clientId;
  std::string scope;
  bool sandbox = false;
  std::string key;  // the commerce key; empty for the sandbox
};

// A request to /mcp without a usable token: 401 with its WWW-Authenticate challenge.
struct Refusal {
  int status = 401;
  std::string message;
  std::string challenge;
};

class AuthServer {
 public:
  explicit AuthServer(AuthOptions opts);

  // Whether `path` is one of the endpoints above.
  static bool serves(std::string_view path);
  // Whether answering `req` may wait on the store's writes or the commerce service.
  static bool blocking(const HttpRequest& req);

  // Answers a request to one of the endpoints. The Host check is the transport's.
  HttpResponse handle(const HttpRequest& req, const Context& ctx);

  // The access of the request's "Authorization: Bearer <token>", or the refusal: no token,
  // or one this server did not issue, expired, or revoked (a commerce key is not a token).
  std::expected<Access, Refusal> authenticate(const HttpRequest& req) const;

  const std::string& publicURL() const { return opts_.publicURL; }
  const std::string& resource() const { return resource_; }

  // Sign-ins and refusals so far, for the server's metrics.
  struct Counts {
    std::atomic<uint64_t> signIns{0};
    std::atomic<uint64_t> refusedKeys{0};
    std::atomic<uint64_t> tokensIssued{0};
    std::atomic<uint64_t> tokenErrors{0};
  };
  const Counts& counts() const { return counts_; }

 private:
  // A fixed window of counted events per address, bounded in the addresses it remembers.
  class Window {
   public:
    Window(size_t limit, UnixSeconds length) : limit_(limit), length_(length) {}
    bool full(const std::string& who, UnixSeconds now);
    void add(const std::string& who, UnixSeconds now);

   private:
    size_t limit_;
    UnixSeconds length_;
    std::mutex mu_;
    std::unordered_map<std::string, std::pair<UnixSeconds, size_t>> seen_;
  };

  HttpResponse metadata(const HttpRequest& req, bool resourceMetadata) const;
  HttpResponse registerClient(const HttpRequest& req);
  HttpResponse authorizeGet(const HttpRequest& req);
  HttpResponse authorizePost(const HttpRequest& req, const Context& ctx);
  HttpResponse token(const HttpRequest& req);
  HttpResponse revoke(const HttpRequest& req);
  // A new rendering of the sign-in page for `p`, with a new one-time value.
  HttpResponse showSignIn(PendingRequest p, std::string_view notice, int status);
  // Issues a code for a new grant and answers with the redirect to the client.
  HttpResponse grantAndRedirect(const PendingRequest& p, const std::string& key, bool sandbox);
  // A pair of tokens for the grant, with the key sealed for each; the token response.
  HttpResponse issueTokens(const Grant& g, const std::string& key);
  void purgeNow(UnixSeconds now);

  AuthOptions opts_;
  std::string resource_;
  Window registrations_{kRegistrationsPerHour, 3600};
  Window refusedKeys_{kRefusedKeysPerWindow, kRefusedKeyWindow};
  std::atomic<UnixSeconds> lastPurge_{0};
  mutable Counts counts_;
};

// TRADELOOM_MCP_PUBLIC_URL: an https origin, or an http one on a loopback host; no path, query,
// fragment or user information (a trailing "/" is dropped). Fails with
// "%q must be https://HOST[:PORT] (http:// only on a loopback host)".
Result<std::string> parsePublicURL(std::string_view text);

}  // namespace tl::auth
