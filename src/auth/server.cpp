/*
 * Answers the OAuth endpoints as request-to-response functions: handle() routes by path and method
 * to metadata, registration, the two halves of /authorize, /token and /revoke, and authenticate()
 * checks the bearer token of other requests. A sign-in runs in a fixed order: authorizeGet checks
 * the client's query and stores a pending request under the hash of a one-time form value;
 * authorizePost takes that entry, checks the key, and grantAndRedirect stores a grant and a code;
 * token trades the code, then refresh tokens, for new token pairs through issueTokens. The store
 * only ever receives hashes of secrets, and each credential keeps the key sealed with that
 * credential's own secret. Two per-address Windows throttle registrations and refused keys, and
 * counts_ tallies outcomes for metrics.
 */
#include "auth/server.h"

#include <chrono>

#include "auth/forms.h"
#include "auth/pages.h"
#include "auth/tokens.h"
#include "base/json.h"
#include "base/text.h"

namespace tl::auth {

namespace {

// Both protected-resource paths answer the same document; handle() tells them apart from the
// server metadata by comparing with kServerMetadataPath.
constexpr std::string_view kResourceMetadataPath = "/.well-known/oauth-protected-resource/mcp";
constexpr std::string_view kResourceMetadataRootPath = "/.well-known/oauth-protected-resource";
constexpr std::string_view kServerMetadataPath = "/.well-known/oauth-authorization-server";
constexpr std::string_view kRegisterPath = "/register";
constexpr std::string_view kAuthorizePath = "/authorize";
constexpr std::string_view kTokenPath = "/token";
constexpr std::string_view kRevokePath = "/revoke";

// Compared with mediaType()'s result, so a Content-Type that carries parameters such as a charset
// still matches.
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// Keeps what comes before any ';', trimmed and lowercased: "Application/X-WWW-Form-Urlencoded;
// charset=utf-8" gives kFormType. An empty value gives an empty string, which matches no type.
std::string mediaType(std::string_view v) { return asciiLower(trimSpace(v.substr(0, v.find(';')))); }

// Browser-based clients read the metadata and call these endpoints from pages of their own
// origin: any origin may, without cookies (nothing here reads one).
void allowAnyOrigin(HttpResponse& r) { r.headers.emplace_back("Access-Control-Allow-Origin", "*"); }

// Every CORS preflight except one for /authorize gets 204 with no body, and browsers may reuse the
// answer for 600 seconds.
HttpResponse preflight() {
  HttpResponse r;
  r.status = 204;
  allowAnyOrigin(r);
  r.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  r.headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type, MCP-Protocol-Version");
  r.headers.emplace_back("Access-Control-Max-Age", "600");
  return r;
}

// If compact() gives no text, the body falls back to an empty JSON object, so the status still
// goes out.
HttpResponse jsonResponse(int status, const json::Ordered& doc) {
  HttpResponse r;
  r.status = status;
  r.body = json::compact(doc).value_or("{}");
  return r;
}

// An OAuth error response (RFC 6749 section 5.2): never cached.
HttpResponse oauthError(int status, std::string_view code, std::string_view description) {
  // Both fields are always set; error_description can carry the form parser's own message, as in
  // token() and revoke().
  json::Ordered doc = json::Ordered::object();
  doc["error"] = code;
  doc["error_description"] = description;
  HttpResponse r = jsonResponse(status, doc);
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Pragma", "no-cache");
  allowAnyOrigin(r);
  return r;
}

// Only the JSON endpoints use this; a wrong method on /authorize gets an HTML page instead.
HttpResponse methodNotAllowed(std::string_view allow) {
  HttpResponse r = oauthError(405, "invalid_request", "method not allowed");
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

// The default clock, installed by the constructor when AuthOptions.now is empty.
UnixSeconds systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A requested scope, normalised: "catalog" or "catalog checkout"; none for an unknown word.
std::optional<std::string> normaliseScope(std::string_view requested) {
  // Splits on single spaces; empty words (from doubled spaces) and "catalog" are skipped, and
  // catalog is always granted. "checkout" gives "catalog checkout", "catalog" gives "catalog", " "
  // gives "catalog" because the text is not empty, and any other word such as "email" gives none.
  bool checkout = false;
  size_t start = 0;
  while (start < requested.size()) {
    size_t end = requested.find(' ', start);
    if (end == std::string_view::npos) end = requested.size();
    const std::string_view word = requested.substr(start, end - start);
    start = end + 1;
    if (word.empty() || word == kScopeCatalog) continue;
    if (word != kScopeCheckout) return std::nullopt;
    checkout = true;
  }
  if (requested.empty()) checkout = true;  // no scope asked for: all this server has
  return checkout ? std::string(kScopeCatalog) + " " + std::string(kScopeCheckout) : std::string(kScopeCatalog);
}

// Accepts only the unpadded base64url alphabet. An empty string passes, but authorizeGet also
// demands 43 characters, the unpadded length of a 32-byte SHA-256 digest.
bool base64urlText(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

// A missing field reads as the shared empty string, so absent and empty look alike; where the
// difference matters (resource, scope) callers test contains() first.
const std::string& field(const std::map<std::string, std::string>& form, const std::string& name) {
  static const std::string kNone;
  const auto it = form.find(name);
  return it == form.end() ? kNone : it->second;
}

}  // namespace

// Full only while the address's window is still open and has reached the limit. With limit 5 and
// length 900, a window opened at 100 that holds five events is full until 1000; from then on it
// counts as over even before add() resets it.
bool AuthServer::Window::full(const std::string& who, UnixSeconds now) {
  const std::lock_guard lock(mu_);
  const auto it = seen_.find(who);
  return it != seen_.end() && now - it->second.first < length_ && it->second.second >= limit_;
}

void AuthServer::Window::add(const std::string& who, UnixSeconds now) {
  const std::lock_guard lock(mu_);
  // Bounded: past 10,000 addresses, those whose window ended are forgotten, then all.
  if (seen_.size() > 10000) {
    // Entries whose window has ended are dropped first; if more than 10,000 live ones remain,
    // clearing them also resets their counts.
    std::erase_if(seen_, [&](const auto& kv) { return now - kv.second.first >= length_; });
    if (seen_.size() > 10000) seen_.clear();
  }
  // A new address enters with since 0 and count 0, so the check below opens its window at now
  // whenever the clock reads at least length_.
  auto& [since, count] = seen_[who];
  if (now - since >= length_) {
    since = now;
    count = 0;
  }
  ++count;
}

// Installs the system clock when none is given, so every later opts_.now() call has a target.
// resource_ is compared exactly with the resource parameter of authorize and token requests.
AuthServer::AuthServer(AuthOptions opts) : opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = systemNow;
  resource_ = opts_.publicURL + "/mcp";
}

bool AuthServer::serves(std::string_view path) {
  return path == kResourceMetadataPath || path == kResourceMetadataRootPath || path == kServerMetadataPath ||
         path == kRegisterPath || path == kAuthorizePath || path == kTokenPath || path == kRevokePath;
}

bool AuthServer::blocking(const HttpRequest& req) {
  // Every form and token request writes the store, and so does the sign-in page (the one-time
  // value of its form); only the metadata and the preflights are answered from memory.
  return serves(req.path) && req.method != "OPTIONS" &&
         (req.method == "POST" || req.path == kAuthorizePath);
}

// /authorize takes no part in CORS: an OPTIONS sent there falls through to the 405 page, because
// only a person's browser is sent to that page.
HttpResponse AuthServer::handle(const HttpRequest& req, const Context& ctx) {
  const std::string_view p = req.path;
  const bool cors = p != kAuthorizePath;
  if (cors && req.method == "OPTIONS") return preflight();
  if (p == kResourceMetadataPath || p == kResourceMetadataRootPath || p == kServerMetadataPath) {
    if (req.method != "GET" && req.method != "HEAD") return methodNotAllowed("GET, OPTIONS");
    // resourceMetadata is true for both protected-resource paths.
    return metadata(req, p != kServerMetadataPath);
  }
  if (p == kAuthorizePath) {
    if (req.method == "GET" || req.method == "HEAD") return authorizeGet(req);
    if (req.method == "POST") return authorizePost(req, ctx);
    return errorPage(405, "This address takes GET and POST only.");
  }
  // The only paths left are register, token and revoke, all POST only; any path not matched above
  // is answered by revoke().
  if (req.method != "POST") return methodNotAllowed("POST, OPTIONS");
  if (p == kRegisterPath) return registerClient(req);
  if (p == kTokenPath) return token(req);
  return revoke(req);
}

// Each endpoint URL is publicURL followed by its path, so publicURL must not end in "/"
// (parsePublicURL strips it).
HttpResponse AuthServer::metadata(const HttpRequest&, bool resourceMetadata) const {
  const std::string& base = opts_.publicURL;
  json::Ordered doc = json::Ordered::object();
  if (resourceMetadata) {
    doc["resource"] = resource_;
    doc["authorization_servers"] = {base};
    doc["bearer_methods_supported"] = {"header"};
    doc["scopes_supported"] = {kScopeCatalog, kScopeCheckout};
    doc["resource_name"] = "Tradeloom MCP";
  } else {
    doc["issuer"] = base;
    doc["authorization_endpoint"] = base + std::string(kAuthorizePath);
    doc["token_endpoint"] = base + std::string(kTokenPath);
    doc["registration_endpoint"] = base + std::string(kRegisterPath);
    doc["revocation_endpoint"] = base + std::string(kRevokePath);
    doc["scopes_supported"] = {kScopeCatalog, kScopeCheckout};
    doc["response_types_supported"] = {"code"};
    doc["grant_types_supported"] = {"authorization_code", "refresh_token"};
    // Only S256 and public clients (auth method none) are advertised, the same rules that
    // authorizeGet and token() enforce.
    doc["code_challenge_methods_supported"] = {"S256"};
    doc["token_endpoint_auth_methods_supported"] = {"none"};
    doc["revocation_endpoint_auth_methods_supported"] = {"none"};
    doc["authorization_response_iss_parameter_supported"] = true;
  }
  HttpResponse r = jsonResponse(200, doc);
  allowAnyOrigin(r);
  return r;
}

HttpResponse AuthServer::registerClient(const HttpRequest& req) {
  const UnixSeconds now = opts_.now();
  const std::string who = clientAddress(req);
  // The rate check comes first. A registration counts against the address only once its body
  // parses, so malformed requests use up no quota, and a full window refuses even a well-formed
  // one.
  if (registrations_.full(who, now)) {
    return oauthError(429, "invalid_request", "too many registrations from this address; try again later");
  }
  if (mediaType(headerField(req, "Content-Type").value) != "application/json") {
    return oauthError(400, "invalid_client_metadata", "the registration must be sent as application/json");
  }
  if (req.body.size() > kMaxAuthBodyBytes) return oauthError(400, "invalid_client_metadata", "registration too large");
  auto reg = parseRegistration(req.body);
  if (!reg) return oauthError(400, reg.error().code, reg.error().description);
  // The address is counted before the store is touched, so a registration that then fails to be
  // stored still counts.
  registrations_.add(who, now);
  auto count = opts_.store->clientCount();
  // At kMaxClients the store is asked to drop its oldest client that never got a grant; when
  // nothing can be dropped, the answer is 503 and the table does not grow.
  if (count && *count >= kMaxClients) {
    auto dropped = opts_.store->dropOldestUnusedClient();
    if (!dropped || !*dropped) return oauthError(503, "temporarily_unavailable", "no room for another client");
  }
  auto id = newSecret(kClientPrefix);
  // A failed clientCount() skips the drop step above and is reported here as a 500.
  if (!count || !id) return oauthError(500, "server_error", "the registration could not be stored");
  // The client id is a fresh secret with the client prefix, unrelated to anything in the request;
  // the registration time is kept with it.
  Client c{*id, reg->name, reg->redirectUris, now};
  if (auto added = opts_.store->addClient(c); !added) {
    if (opts_.log) opts_.log("oauth store: " + added.error().text);
    return oauthError(500, "server_error", "the registration could not be stored");
  }
  json::Ordered doc = json::Ordered::object();
  doc["client_id"] = c.id;
  doc["client_id_issued_at"] = now;
  // The response echoes what was stored plus the fixed grant and response types; client_name is
  // left out when it is empty.
  if (!c.name.empty()) doc["client_name"] = c.name;
  doc["redirect_uris"] = c.redirectUris;
  doc["grant_types"] = {"authorization_code", "refresh_token"};
  doc["response_types"] = {"code"};
  doc["token_endpoint_auth_method"] = "none";
  HttpResponse r = jsonResponse(201, doc);
  r.headers.emplace_back("Cache-Control", "no-store");
  allowAnyOrigin(r);
  return r;
}

HttpResponse AuthServer::authorizeGet(const HttpRequest& req) {
  // Every failure here is a page for the person, never a redirect: the redirect URI is not
  // trusted until the client and it are checked, and an open redirector helps no one.
  auto q = parseForm(req.query);
  if (!q) return errorPage(400, "The sign-in request is malformed: " + q.error().text + ".");
  auto client = opts_.store->client(field(*q, "client_id"));
  if (!client) return errorPage(500, "The sign-in state could not be read.");
  // The outer result failing is a store error (500); an empty inner optional is an unknown client
  // (400).
  if (!*client) return errorPage(400, "The application asking to sign in is not registered with this server.");
  std::string redirect = field(*q, "redirect_uri");
  const auto& uris = (*client)->redirectUris;
  // redirect_uri may be left out only when exactly one URI is registered; with two registered, an
  // empty value fails the match below.
  if (redirect.empty() && uris.size() == 1) redirect = uris[0];
  if (std::find(uris.begin(), uris.end(), redirect) == uris.end()) {
    return errorPage(400, "The redirect URI is not one the application registered.");
  }
  if (field(*q, "response_type") != "code") return errorPage(400, "The response type must be code.");
  if (field(*q, "code_challenge_method") != "S256") {
    return errorPage(400, "The application must use PKCE with the S256 method (plain is refused).");
  }
  const std::string& challenge = field(*q, "code_challenge");
  if (challenge.size() != 43 || !base64urlText(challenge)) {
    return errorPage(400, "The PKCE code challenge is malformed.");
  }
  // resource is checked only when it is sent; any value other than publicURL + "/mcp" is refused.
  if (q->contains("resource") && field(*q, "resource") != resource_) {
    return errorPage(400, "The sign-in asks for a resource that is not this server.");
  }
  auto scope = normaliseScope(field(*q, "scope"));
  if (!scope) return errorPage(400, "The sign-in asks for a scope this server does not have.");
  const std::string& state = field(*q, "state");
  // state is stored with the pending request and returned in the redirect URL, hence the 1024-byte
  // cap.
  if (state.size() > 1024) return errorPage(400, "The sign-in request's state is too long.");
  // expires stays 0 here; showSignIn sets it when it stores the request.
  PendingRequest p{(*client)->id, redirect, state, challenge, *scope, 0};
  return showSignIn(std::move(p), "", 200);
}

// Every rendering stores the pending request again under the hash of a fresh one-time value with a
// new kFormLifetime deadline, so a page shown again after a missing, refused or unchecked key
// carries a new value. Only the hash is stored; the value itself goes only into the page.
HttpResponse AuthServer::showSignIn(PendingRequest p, std::string_view notice, int status) {
  auto value = newSecret("");
  // A failed newSecret becomes a failed hash, so both failures meet the one check below, and
  // *value is read only after that check has passed.
  auto hash = value ? hashOf(*value) : Result<std::string>(fail(""));
  p.expires = opts_.now() + kFormLifetime;
  if (!hash || !opts_.store->addPending(*hash, p)) return errorPage(500, "The sign-in state could not be stored.");
  auto client = opts_.store->client(p.clientId);
  // A failed client read here only leaves the application's name blank on the page.
  const std::string name = client && *client ? (*client)->name : "";
  HttpResponse r = signInPage({name, p.scope, *value, std::string(notice)}, status);
  // Retry-After, set to the refused-key window, goes out only on a page shown again with a notice
  // and status 429.
  if (!notice.empty() && status == 429) r.headers.emplace_back("Retry-After", std::to_string(kRefusedKeyWindow));
  return r;
}

HttpResponse AuthServer::authorizePost(const HttpRequest& req, const Context& ctx) {
  // The person's browser posts the form from the page this server showed, so with this
  // server's own public origin.
  const HeaderField origin = headerField(req, "Origin");
  // Several Origin headers are refused outright. A single one must equal publicURL ignoring case,
  // or be accepted by originAllowed. A post with no Origin header passes this check.
  if (origin.count > 1 || (origin.count == 1 && asciiLower(origin.value) != asciiLower(opts_.publicURL) &&
                           !(opts_.originAllowed && opts_.originAllowed(origin.value)))) {
    return errorPage(403, "The sign-in form was posted from another site.");
  }
  if (mediaType(headerField(req, "Content-Type").value) != kFormType) {
    return errorPage(415, "The sign-in form must be posted as a form.");
  }
  if (req.body.size() > kMaxAuthBodyBytes) return errorPage(413, "The sign-in form is too large.");
  auto form = parseForm(req.body);
  if (!form) return errorPage(400, "The sign-in form is malformed.");
  const UnixSeconds now = opts_.now();
  const std::string who = clientAddress(req);
  // The refused-key limit is checked before the pending request is taken, so a throttled post
  // leaves the form's one-time value unused.
  if (refusedKeys_.full(who, now)) {
    HttpResponse r = errorPage(429, "Too many refused keys from this address. Please wait 15 minutes and start again.");
    r.headers.emplace_back("Retry-After", std::to_string(kRefusedKeyWindow));
    return r;
  }
  // The posted one-time value is hashed and the entry taken with the current time; an empty result
  // is reported as an expired or already-sent form.
  auto hash = hashOf(field(*form, "request"));
  auto pending = hash ? opts_.store->takePending(*hash, now) : Result<std::optional<PendingRequest>>(fail(""));
  if (!pending) return errorPage(500, "The sign-in state could not be read.");
  if (!*pending) return errorPage(400, "This sign-in form has expired or was already sent. Start the sign-in again.");
  const PendingRequest& p = **pending;
  // The sandbox needs no key: its grant is catalog only, whatever scope was asked for, and seals
  // an empty key.
  if (field(*form, "choice") == "sandbox") {
    PendingRequest sandbox = p;
    sandbox.scope = std::string(kScopeCatalog);
    return grantAndRedirect(sandbox, "", true);
  }
  const std::string key(trimSpace(field(*form, "api_key")));
  // An empty key, or one holding CR, LF or NUL, is refused before any commerce check (the explicit
  // length 3 keeps NUL in the set). The page is shown again with a new one-time value, because the
  // old entry was already taken.
  if (key.empty() || key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return showSignIn(p, kKeyMissing, 400);
  }
  // With no checkKey configured, every key is treated as unreachable, so nothing but the sandbox
  // can be granted.
  switch (opts_.checkKey ? opts_.checkKey(ctx, key) : KeyCheck::kUnreachable) {
    case KeyCheck::kAccepted:
      break;
    case KeyCheck::kRefused:
      // Only refusals count toward the per-address limit; an unreachable service costs the address
      // nothing.
      refusedKeys_.add(who, now);
      ++counts_.refusedKeys;
      return showSignIn(p, kKeyRefused, 401);
    case KeyCheck::kUnreachable:
      return showSignIn(p, kServiceUnreachable, 503);
  }
  return grantAndRedirect(p, key, false);
}

HttpResponse AuthServer::grantAndRedirect(const PendingRequest& p, const std::string& key, bool sandbox) {
  const UnixSeconds now = opts_.now();
  auto grantId = newSecret(kGrantPrefix);
  auto code = newSecret(kCodePrefix);
  if (!grantId || !code) return errorPage(500, "The sign-in could not be completed.");
  auto hash = hashOf(*code);
  auto sealed = hash ? sealFor(*code, *hash, key) : Result<std::string>(fail(""));
  // The grant is stored before its code. The code itself is stored as its hash, together with the
  // key sealed under the code, the redirect URI and the PKCE challenge, and is valid for
  // kCodeLifetime (60) seconds.
  const Grant g{*grantId, p.clientId, p.scope, sandbox, now, false};
  const bool stored = sealed && opts_.store->addGrant(g) &&
                      opts_.store->addCredential(
                          {*hash, g.id, CredentialKind::kCode, now + kCodeLifetime, *sealed, false, p.redirectUri,
                           p.challenge});
  if (!stored) return errorPage(500, "The sign-in could not be stored.");
  ++counts_.signIns;
  // The redirect query holds code, then state only if the client sent one, then iss. 303 makes the
  // browser follow with GET, and no-referrer keeps this URL, code included, out of Referer
  // headers.
  std::vector<std::pair<std::string, std::string>> params{{"code", *code}};
  if (!p.state.empty()) params.emplace_back("state", p.state);
  params.emplace_back("iss", opts_.publicURL);  // RFC 9207: which server answers
  HttpResponse r;
  r.status = 303;
  r.headers = {{"Location", withQuery(p.redirectUri, params)},
               {"Cache-Control", "no-store"},
               {"Referrer-Policy", "no-referrer"}};
  return r;
}

HttpResponse AuthServer::issueTokens(const Grant& g, const std::string& key) {
  const UnixSeconds now = opts_.now();
  auto access = newSecret(kAccessPrefix);
  auto refresh = newSecret(kRefreshPrefix);
  if (!access || !refresh) return oauthError(500, "server_error", "tokens could not be made");
  auto accessHash = hashOf(*access);
  auto refreshHash = hashOf(*refresh);
  if (!accessHash || !refreshHash) return oauthError(500, "server_error", "tokens could not be made");
  // Each token gets its own sealed copy of the key, opened only with that token, so a later
  // refresh does not need the access token.
  auto accessSealed = sealFor(*access, *accessHash, key);
  auto refreshSealed = sealFor(*refresh, *refreshHash, key);
  // The access credential is written before the refresh credential; if either write fails the
  // client gets a 500 and sees neither token.
  const bool stored =
      accessSealed && refreshSealed &&
      opts_.store->addCredential(
          {*accessHash, g.id, CredentialKind::kAccess, now + kAccessLifetime, *accessSealed, false, "", ""}) &&
      opts_.store->addCredential(
          {*refreshHash, g.id, CredentialKind::kRefresh, now + kRefreshLifetime, *refreshSealed, false, "", ""});
  if (!stored) return oauthError(500, "server_error", "tokens could not be stored");
  ++counts_.tokensIssued;
  purgeNow(now);
  json::Ordered doc = json::Ordered::object();
  doc["access_token"] = *access;
  doc["token_type"] = "Bearer";
  doc["expires_in"] = kAccessLifetime;
  doc["refresh_token"] = *refresh;
  // The response always reports the grant's own scope, even when a refresh asked for a narrower
  // one.
  doc["scope"] = g.scope;
  HttpResponse r = jsonResponse(200, doc);
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Pragma", "no-cache");
  allowAnyOrigin(r);
  return r;
}

void AuthServer::purgeNow(UnixSeconds now) {
  // At most once a minute, on the way out of a token request.
  UnixSeconds last = lastPurge_.load();
  // compare_exchange lets only one of several callers that read the same old time run the purge;
  // the others return without purging.
  if (now - last < 60 || !lastPurge_.compare_exchange_strong(last, now)) return;
  if (auto purged = opts_.store->purge(now); !purged && opts_.log) opts_.log("oauth store: " + purged.error().text);
}

HttpResponse AuthServer::token(const HttpRequest& req) {
  // Every error answer of the token endpoint goes through refuse, so tokenErrors counts them all.
  const auto refuse = [this](int status, std::string_view code, std::string_view why) {
    ++counts_.tokenErrors;
    return oauthError(status, code, why);
  };
  if (mediaType(headerField(req, "Content-Type").value) != kFormType) {
    return refuse(400, "invalid_request", "the token request must be a form");
  }
  if (req.body.size() > kMaxAuthBodyBytes) return refuse(400, "invalid_request", "token request too large");
  auto form = parseForm(req.body);
  if (!form) return refuse(400, "invalid_request", form.error().text);
  auto client = opts_.store->client(field(*form, "client_id"));
  if (!client) return refuse(500, "server_error", "the sign-in state could not be read");
  if (!*client) return refuse(401, "invalid_client", "unknown client");
  const std::string& grantType = field(*form, "grant_type");
  const bool byCode = grantType == "authorization_code";
  if (!byCode && grantType != "refresh_token") {
    return refuse(400, "unsupported_grant_type", "grant_type must be authorization_code or refresh_token");
  }
  // The secret comes from "code" or "refresh_token", depending on grant_type.
  const std::string& secret = field(*form, byCode ? "code" : "refresh_token");
  if (secret.empty()) return refuse(400, "invalid_request", byCode ? "code is required" : "refresh_token is required");
  if (byCode && (field(*form, "code_verifier").empty() || field(*form, "redirect_uri").empty())) {
    return refuse(400, "invalid_request", "code_verifier and redirect_uri are required");
  }
  if (form->contains("resource") && field(*form, "resource") != resource_) {
    return refuse(400, "invalid_target", "the resource is not this server");
  }
  const UnixSeconds now = opts_.now();
  auto hash = hashOf(secret);
  auto cred = hash ? opts_.store->credential(*hash) : Result<std::optional<Credential>>(fail(""));
  if (!cred) return refuse(500, "server_error", "the sign-in state could not be read");
  const CredentialKind kind = byCode ? CredentialKind::kCode : CredentialKind::kRefresh;
  const std::string_view invalid = byCode ? "the code is invalid, expired or used" : "the refresh token is invalid";
  // A secret of the wrong kind, such as an access token sent as refresh_token, gets the same
  // invalid_grant as an unknown one.
  if (!*cred || (*cred)->kind != kind) return refuse(400, "invalid_grant", invalid);
  const Credential& c = **cred;
  auto g = opts_.store->grant(c.grantId);
  // A failed grant read, a missing or revoked grant, another client's credential and an expired
  // one all give the same invalid_grant.
  if (!g || !*g || (*g)->revoked || (*g)->clientId != (*client)->id || c.expires <= now) {
    return refuse(400, "invalid_grant", invalid);
  }
  // A code must come back with exactly the redirect URI it was issued for, and with a verifier
  // that pkceMatches accepts against the stored challenge.
  if (byCode && (c.redirectUri != field(*form, "redirect_uri") || !pkceMatches(field(*form, "code_verifier"), c.challenge))) {
    return refuse(400, "invalid_grant", invalid);
  }
  // A refresh may narrow the scope but never widen it. Asking for checkout on a catalog-only grant
  // fails, and "scope=" sent empty normalises to "catalog checkout", so it fails on such a grant
  // too. Leaving scope out keeps the grant's scope.
  if (!byCode && form->contains("scope")) {
    auto asked = normaliseScope(field(*form, "scope"));
    if (!asked || (asked->find(kScopeCheckout) != std::string::npos && (*g)->scope.find(kScopeCheckout) == std::string::npos)) {
      return refuse(400, "invalid_scope", "the scope exceeds the grant");
    }
  }
  // A code or refresh token is used once. Met again, it was copied: whatever its grant
  // issued is revoked (RFC 9700 section 4.14.2, OAuth 2.1 section 4.1.2).
  auto spent = c.spent ? Result<bool>(false) : opts_.store->spend(c.hash);
  if (!spent) return refuse(500, "server_error", "the sign-in state could not be written");
  if (!*spent) {
    (void)opts_.store->revokeGrant(c.grantId);
    if (opts_.log) opts_.log("oauth: a used " + std::string(byCode ? "code" : "refresh token") + " came back; its grant is revoked");
    return refuse(400, "invalid_grant", invalid);
  }
  // The key is opened with the secret the client presented; issueTokens seals it again for the new
  // pair.
  auto key = openFor(secret, c.hash, c.sealedKey);
  if (!key) return refuse(400, "invalid_grant", invalid);
  return issueTokens(**g, *key);
}

HttpResponse AuthServer::revoke(const HttpRequest& req) {
  if (mediaType(headerField(req, "Content-Type").value) != kFormType) {
    return oauthError(400, "invalid_request", "the revocation request must be a form");
  }
  if (req.body.size() > kMaxAuthBodyBytes) return oauthError(400, "invalid_request", "revocation request too large");
  auto form = parseForm(req.body);
  if (!form) return oauthError(400, "invalid_request", form.error().text);
  const std::string& secret = field(*form, "token");
  if (secret.empty()) return oauthError(400, "invalid_request", "token is required");
  // RFC 7009: an unknown or already revoked token is answered 200 too. Either token of a grant
  // revokes the whole grant, and with it every session it opened.
  auto hash = hashOf(secret);
  auto cred = hash ? opts_.store->credential(*hash) : Result<std::optional<Credential>>(fail(""));
  // Codes cannot be revoked here. Read failures and unknown tokens get the same 200 as a success;
  // only a failed revokeGrant write becomes a 503.
  if (cred && *cred && (*cred)->kind != CredentialKind::kCode) {
    auto g = opts_.store->grant((*cred)->grantId);
    const std::string& clientId = field(*form, "client_id");
    // An access or refresh token revokes its grant only when client_id is absent or names the
    // grant's client.
    if (g && *g && (clientId.empty() || clientId == (*g)->clientId)) {
      if (auto revoked = opts_.store->revokeGrant((*g)->id); !revoked) {
        return oauthError(503, "temporarily_unavailable", "the revocation could not be stored");
      }
    }
  }
  HttpResponse r;
  r.status = 200;
  r.headers.emplace_back("Cache-Control", "no-store");
  allowAnyOrigin(r);
  return r;
}

std::expected<Access, Refusal> AuthServer::authenticate(const HttpRequest& req) const {
  const std::string metadataURL = opts_.publicURL + std::string(kResourceMetadataPath);
  const HeaderField auth = headerField(req, "Authorization");
  // The challenge points the client at the protected resource metadata, where it finds this
  // authorization server; invalid tokens also get error="invalid_token".
  if (auth.count == 0) {
    return std::unexpected(Refusal{401, "this server requires an OAuth access token (Authorization: Bearer)",
                                   "Bearer resource_metadata=\"" + metadataURL + "\""});
  }
  const auto invalid = [&] {
    return std::unexpected(Refusal{401, "the access token is invalid, expired or revoked",
                                   "Bearer resource_metadata=\"" + metadataURL + "\", error=\"invalid_token\""});
  };
  const std::string_view value = trimSpace(auth.value);
  // Requires exactly one Authorization header, a "Bearer " prefix in any case, and at least one
  // character after it once trimmed: "bearer x" is the shortest value that passes.
  if (auth.count != 1 || value.size() < 8 || asciiLower(value.substr(0, 7)) != "bearer ") return invalid();
  const std::string_view token = trimSpace(value.substr(7));
  // Only this server's access tokens: a commerce key, or anything else, is not looked up.
  if (!token.starts_with(kAccessPrefix) || token.size() > 128) return invalid();
  auto hash = hashOf(token);
  if (!hash) return invalid();
  auto cred = opts_.store->credential(*hash);
  // Expiry is checked against the clock on every request, and a revoked grant invalidates all of
  // its access tokens at once.
  if (!cred || !*cred || (*cred)->kind != CredentialKind::kAccess || (*cred)->expires <= opts_.now()) return invalid();
  auto g = opts_.store->grant((*cred)->grantId);
  if (!g || !*g || (*g)->revoked) return invalid();
  auto key = openFor(token, *hash, (*cred)->sealedKey);
  if (!key) return invalid();
  // Access carries the opened key; for a sandbox grant this is the empty key sealed when the grant
  // was made.
  return Access{(*g)->id, (*g)->clientId, (*g)->scope, (*g)->sandbox, std::move(*key)};
}

Result<std::string> parsePublicURL(std::string_view text) {
  const auto bad = [&] {
    return fail(goQuote(text) + " must be https://HOST[:PORT] (http:// only on a loopback host)");
  };
  std::string_view t = trimSpace(text);
  while (t.ends_with('/')) t.remove_suffix(1);
  const size_t sep = t.find("://");
  if (sep == std::string_view::npos) return bad();
  const std::string scheme = asciiLower(t.substr(0, sep));
  const std::string_view authority = t.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#@ \t") != std::string_view::npos) return bad();
  if (scheme != "https" && scheme != "http") return bad();
  // The same rules as a redirect URI: https anywhere, http on a loopback host only.
  if (!redirectUriAllowed(std::string(t) + "/")) return bad();
  return scheme + "://" + std::string(authority);
}

}  // namespace tl::auth
