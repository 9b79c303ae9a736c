// The sign-in endpoints in process, against a real SQLite store in a scratch directory, with a
// replaceable clock and a stand-in for the commerce service's verdict on a key.
#include "auth/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/oauth_flow.h"

namespace tl::auth {
namespace {

using test::headerOf;
using test::OAuthFlow;

// The public URL is the issuer and the base of every metadata URL and challenge; kKey is the key
// the sign-ins use.
constexpr const char* kPublic = "https://mcp.example.com";
constexpr const char* kKey = "tl_live_person_key_0123456789";

// mkdtemp replaces the XXXXXX in the buffer it is given and creates a new directory with that
// name; path keeps the resulting name.
struct ScratchDir {
  ScratchDir() {
    std::string t = (std::filesystem::temp_directory_path() / "tl-auth-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  // Removing the directory also removes the SQLite state under it.
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Holds a server and its store over one scratch directory; the tests change now and verdict
// between requests to move the clock and choose the commerce service's answer.
struct Fixture {
  ScratchDir dir;
  UnixSeconds now = 1'800'000'000;
  KeyCheck verdict = KeyCheck::kAccepted;
  // Filled in call order, so a test can show which sign-ins reached the check and which were
  // stopped before it.
  std::vector<std::string> checked;  // the keys the commerce service was asked about
  std::unique_ptr<AuthServer> server;
  std::shared_ptr<Store> store;

  Fixture() { start(); }
  // (Re)starts the server on the same state directory, as a restart of the process does.
  void start() {
    // The old server and store are released before the store is reopened on the same path, so the
    // new server sees only what was persisted.
    server.reset();
    store.reset();
    store = std::shared_ptr<Store>(openSqliteStore(dir.path + "/state").value());
    AuthOptions o;
    o.publicURL = kPublic;
    o.store = store;
    // Both callbacks capture this, so each call reads the current now and verdict.
    o.now = [this] { return now; };
    o.checkKey = [this](const Context&, const std::string& key) {
      checked.push_back(key);
      return verdict;
    };
    server = std::make_unique<AuthServer>(std::move(o));
  }
  // Requests go straight to handle() with no network; the peer is the address that the per-address
  // limits count, so a different peer has counters of its own.
  OAuthFlow flow(const std::string& peer = "192.0.2.10") {
    return OAuthFlow([this](const HttpRequest& r) { return server->handle(r, Context::background()); }, kPublic, peer);
  }
  // The grant's access of a token, or the refusal's challenge.
  std::string access(const std::string& token) {
    // A request carrying only the bearer header; the result is key=…, scope=… and an optional
    // sandbox mark, or the challenge text when authentication fails.
    HttpRequest r;
    r.headers = {{"Authorization", "Bearer " + token}};
    auto a = server->authenticate(r);
    return a ? "key=" + a->key + " scope=" + a->scope + (a->sandbox ? " sandbox" : "") : a.error().challenge;
  }
};

// The challenge for a token that is present but not usable; with no Authorization header the error
// attribute is left out.
const std::string kInvalidToken = std::string("Bearer resource_metadata=\"") + kPublic +
                                  "/.well-known/oauth-protected-resource/mcp\", error=\"invalid_token\"";

TEST(AuthServer, MetadataAndPreflight) {
  Fixture f;
  auto flow = f.flow();
  const std::string resource =
      R"({"resource":"https://mcp.example.com/mcp","authorization_servers":["https://mcp.example.com"],)"
      R"("bearer_methods_supported":["header"],"scopes_supported":["catalog","checkout"],"resource_name":"Tradeloom MCP"})";
  // The protected-resource document is the same with and without the /mcp suffix, and it is
  // readable from any origin.
  for (const char* path : {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource"}) {
    const HttpResponse r = flow.get(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, resource);
    EXPECT_EQ(headerOf(r, "Access-Control-Allow-Origin"), "*");
  }
  const HttpResponse as = flow.get("/.well-known/oauth-authorization-server");
  EXPECT_EQ(as.body,
            R"({"issuer":"https://mcp.example.com","authorization_endpoint":"https://mcp.example.com/authorize",)"
            R"("token_endpoint":"https://mcp.example.com/token","registration_endpoint":"https://mcp.example.com/register",)"
            R"("revocation_endpoint":"https://mcp.example.com/revoke","scopes_supported":["catalog","checkout"],)"
            R"("response_types_supported":["code"],"grant_types_supported":["authorization_code","refresh_token"],)"
            R"("code_challenge_methods_supported":["S256"],"token_endpoint_auth_methods_supported":["none"],)"
            R"("revocation_endpoint_auth_methods_supported":["none"],"authorization_response_iss_parameter_supported":true})");
  // A preflight from a local origin gets 204, any origin, three allowed headers, and an empty
  // Access-Control-Allow-Credentials value.
  for (const char* path : {"/token", "/register", "/revoke", "/.well-known/oauth-authorization-server"}) {
    SCOPED_TRACE(path);
    HttpRequest pre;
    pre.method = "OPTIONS";
    pre.path = path;
    pre.headers = {{"Origin", "http://localhost:6274"}, {"Access-Control-Request-Method", "POST"}};
    const HttpResponse r = f.server->handle(pre, Context::background());
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(headerOf(r, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(headerOf(r, "Access-Control-Allow-Headers"), "Authorization, Content-Type, MCP-Protocol-Version");
    EXPECT_EQ(headerOf(r, "Access-Control-Allow-Credentials"), "");
  }
}

// What may wait on the store's writes (or the commerce service) is carried out off the threads
// that read requests: every form and token request, and the sign-in page, which stores the
// one-time value of its form. The metadata and the preflights are answered from memory.
TEST(AuthServer, WhatWritesTheStoreIsBlocking) {
  // All three /authorize methods and POST to token, register and revoke are blocking; an OPTIONS
  // or GET to /token, a POST to /mcp and the metadata are not.
  const struct {
    const char* method;
    const char* path;
    bool blocking;
  } cases[] = {
      {"GET", "/authorize", true},   {"HEAD", "/authorize", true},   {"POST", "/authorize", true},
      {"POST", "/token", true},      {"POST", "/register", true},    {"POST", "/revoke", true},
      {"OPTIONS", "/token", false},  {"GET", "/token", false},       {"POST", "/mcp", false},
      {"GET", "/.well-known/oauth-authorization-server", false},
      {"GET", "/.well-known/oauth-protected-resource/mcp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpRequest r;
    r.method = c.method;
    r.path = c.path;
    // blocking() is static and looks only at the request, so it can be decided before any server
    // instance handles it.
    EXPECT_EQ(AuthServer::blocking(r), c.blocking);
  }
}

TEST(AuthServer, Registration) {
  Fixture f;
  auto flow = f.flow();
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"redirect_uris":["https://app.example/cb"],"client_name":"App"})", 201, ""},
      {R"({"redirect_uris":["http://localhost:53682/cb","http://127.0.0.1/cb","http://[::1]:9/cb?x=1"]})", 201, ""},
      {R"({"redirect_uris":["http://app.example/cb"]})", 400, "invalid_redirect_uri"},
      {R"({"redirect_uris":["https://app.example/cb#frag"]})", 400, "invalid_redirect_uri"},
      {R"({"redirect_uris":["cursor://callback"]})", 400, "invalid_redirect_uri"},
      {R"({"redirect_uris":["http://localhost.evil.example/cb"]})", 400, "invalid_redirect_uri"},
      {R"({"redirect_uris":["https://user@app.example/cb"]})", 400, "invalid_redirect_uri"},
      {R"({"redirect_uris":[]})", 400, "invalid_redirect_uri"},
      {R"({"client_name":"no uris"})", 400, "invalid_redirect_uri"},
      {R"({"redirect_uris":["https://a/1","https://a/2","https://a/3","https://a/4","https://a/5","https://a/6",)"
       R"("https://a/7","https://a/8","https://a/9"]})",
       400, "invalid_redirect_uri"},
      {R"({"redirect_uris":["https://app.example/cb"],"token_endpoint_auth_method":"client_secret_basic"})", 400,
       "invalid_client_metadata"},
      {R"({"redirect_uris":["https://app.example/cb"],"grant_types":["client_credentials"]})", 400,
       "invalid_client_metadata"},
      {R"({"redirect_uris":["https://app.example/cb"],"client_name":")" + std::string(201, 'n') + "\"}", 400,
       "invalid_client_metadata"},
      {"[1]", 400, "invalid_client_metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    const HttpResponse r = flow.post("/register", "application/json", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      // A body that does not parse becomes an empty object, so the error then reads as "" and the
      // comparison fails.
      EXPECT_EQ(json::parse(r.body).value_or(json::Value::object()).value("error", ""), c.error);
    }
  }
  // Registrations are rate-limited per address: 20 an hour (two above were refused before
  // counting, two counted).
  for (int i = 0; i < 18; ++i) EXPECT_FALSE(flow.registerClient().empty());
  const HttpResponse limited = flow.post("/register", "application/json", R"({"redirect_uris":["https://a/cb"]})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_FALSE(f.flow("192.0.2.11").registerClient().empty());
  // An hour later the first address can register again.
  f.now += 3600;
  EXPECT_FALSE(flow.registerClient().empty());
}

TEST(AuthServer, TheAuthorizationRequestIsCheckedBeforeAnyPage) {
  Fixture f;
  auto flow = f.flow();
  // The name carries HTML markup and quotes, so the sign-in page has to escape it.
  const std::string client = flow.registerClient("<b>Evil</b> & \"Co\"");
  // Its URI is registered, but to a different client, so the redirect case is refused as a
  // mismatch and not as an unknown URI.
  const std::string other = flow.registerClient("Other", "https://other.example/cb");
  struct Case {
    std::string what;
    std::map<std::string, std::string> overrides;
    std::string says;
  } cases[] = {
      {"an unknown client", {{"client_id", "tlmcp_client_nope"}}, "not registered"},
      {"another client's redirect", {{"redirect_uri", "https://other.example/cb"}}, "redirect URI"},
      {"a redirect with a different port", {{"redirect_uri", "http://127.0.0.1:7778/callback"}}, "redirect URI"},
      {"an implicit grant", {{"response_type", "token"}}, "response type"},
      {"plain PKCE", {{"code_challenge_method", "plain"}}, "S256"},
      {"no PKCE method", {{"code_challenge_method", ""}}, "S256"},
      {"no challenge", {{"code_challenge", ""}}, "challenge"},
      {"another resource", {{"resource", "https://elsewhere.example/mcp"}}, "resource"},
      {"an unknown scope", {{"scope", "catalog admin"}}, "scope"},
  };
  (void)other;
  // Each bad request gets a 400 page with no Location and no form value, so nothing is redirected
  // to an unchecked URI and no one-time value is issued.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpResponse r = flow.authorize(client, c.overrides);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(headerOf(r, "Location"), "");  // a page, never a redirect
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
    EXPECT_TRUE(OAuthFlow::formValue(r.body).empty());
  }
  const HttpResponse page = flow.authorize(client);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  // The name appears only escaped, each of its five special characters replaced by an entity.
  EXPECT_NE(page.body.find("&lt;b&gt;Evil&lt;/b&gt; &amp; &quot;Co&quot;"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("<b>Evil"), std::string::npos);
  // The key is entered in a password-type field, and the form offers a sandbox choice.
  EXPECT_NE(page.body.find(R"(<input id="api_key" name="api_key" type="password")"), std::string::npos);
  EXPECT_NE(page.body.find(R"(name="choice" value="sandbox")"), std::string::npos);
  // The page must not be cached, framed or sent as a referrer.
  EXPECT_EQ(headerOf(page, "Cache-Control"), "no-store");
  EXPECT_EQ(headerOf(page, "X-Frame-Options"), "DENY");
  EXPECT_NE(headerOf(page, "Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(headerOf(page, "Referrer-Policy"), "no-referrer");
  // A new one-time value on every rendering.
  EXPECT_NE(OAuthFlow::formValue(page.body), OAuthFlow::formValue(flow.authorize(client).body));
}

TEST(AuthServer, TheSignInForm) {
  Fixture f;
  auto flow = f.flow();
  const std::string client = flow.registerClient();
  // The one-time value of the form, which every post to /authorize has to carry back.
  const std::string value = OAuthFlow::formValue(flow.authorize(client).body);
  ASSERT_FALSE(value.empty());

  // Posted from another site: refused, and the value is not spent.
  const HttpResponse foreign = flow.postForm("/authorize", {{"request", value}, {"api_key", kKey}, {"choice", "key"}},
                                             {{"Origin", "https://evil.example"}});
  // The origin check comes first: the value is not spent, since the refused post below still gets
  // 401 with it and not 400.
  EXPECT_EQ(foreign.status, 403);
  // A refused key: the page again, saying so, with a new value; the old one is spent.
  f.verdict = KeyCheck::kRefused;
  const HttpResponse refused = flow.signInForm(value, "tl_wrong");
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("did not accept this API key"), std::string::npos);
  const std::string again = OAuthFlow::formValue(refused.body);
  EXPECT_FALSE(again.empty());
  EXPECT_NE(again, value);
  // The value was spent by the refused post, so reusing it gives 400.
  EXPECT_EQ(flow.signInForm(value, kKey).status, 400);  // used once already
  // The commerce service unreachable: the page again, saying to try again.
  f.verdict = KeyCheck::kUnreachable;
  // An unreachable service gives 503 and a new form value, which the accepted post below uses.
  const HttpResponse down = flow.signInForm(again, kKey);
  EXPECT_EQ(down.status, 503);
  EXPECT_NE(down.body.find("try again"), std::string::npos);
  // Accepted: a redirect to the registered URI with the code, the state and the issuer,
  // posted with the server's own origin as a browser does.
  f.verdict = KeyCheck::kAccepted;
  // The key is posted with spaces on both sides; the third entry in checked is kKey exactly, so it
  // was trimmed before the check.
  const HttpResponse ok = flow.postForm(
      "/authorize", {{"request", OAuthFlow::formValue(down.body)}, {"api_key", std::string("  ") + kKey + " "}, {"choice", "key"}},
      {{"Origin", kPublic}});
  EXPECT_EQ(ok.status, 303);
  // The code is appended after the registered redirect URI; the state comes back unchanged and the
  // issuer is percent-encoded, so the URL ends iss=https%3A%2F%2Fmcp.example.com.
  EXPECT_TRUE(headerOf(ok, "Location").starts_with(std::string(test::kRedirect) + "?code=tlmcp_code_"));
  EXPECT_TRUE(headerOf(ok, "Location").ends_with("&state=st-1&iss=https%3A%2F%2Fmcp.example.com"));
  // Three checks: the refused key, the unreachable service and the accepted key; the post from the
  // foreign origin never reached the service.
  EXPECT_EQ(f.checked, (std::vector<std::string>{"tl_wrong", kKey, kKey}));
  // An expired form value.
  const std::string late = OAuthFlow::formValue(flow.authorize(client).body);
  // Exactly kFormLifetime after the rendering, the value already counts as expired.
  f.now += kFormLifetime;
  EXPECT_EQ(flow.signInForm(late, kKey).status, 400);
}

TEST(AuthServer, RefusedKeysFromOneAddressAreRateLimited) {
  Fixture f;
  auto flow = f.flow();
  const std::string client = flow.registerClient();
  f.verdict = KeyCheck::kRefused;
  std::string value = OAuthFlow::formValue(flow.authorize(client).body);
  // Five refused guesses, each carrying the new value from the page before.
  for (int i = 0; i < 5; ++i) value = OAuthFlow::formValue(flow.signInForm(value, "tl_guess").body);
  // The sixth guess gets 429 with a wait of 900 before the commerce service is asked.
  const HttpResponse limited = flow.signInForm(value, "tl_guess");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(headerOf(limited, "Retry-After"), "900");
  EXPECT_EQ(f.checked.size(), 5u);  // the sixth guess never reached the commerce service
  // Another address is not held up; after the window, this one may try again.
  auto other = f.flow("192.0.2.99");
  f.verdict = KeyCheck::kAccepted;
  // A new address signs in at once, and another client's own limit is not affected.
  EXPECT_EQ(other.signInForm(OAuthFlow::formValue(other.authorize(client).body), kKey).status, 303);
  // Once kRefusedKeyWindow has passed, the same address signs in successfully.
  f.now += kRefusedKeyWindow;
  EXPECT_EQ(flow.signInForm(OAuthFlow::formValue(flow.authorize(client).body), kKey).status, 303);
}

TEST(AuthServer, CodesAreSingleUseShortLivedAndBound) {
  Fixture f;
  auto flow = f.flow();
  const std::string client = flow.registerClient();
  const std::string other = flow.registerClient("Other");
  // One full pass of page, form and redirect, returning the code from the Location header.
  const auto newCode = [&] { return OAuthFlow::codeOf(flow.signInForm(OAuthFlow::formValue(flow.authorize(client).body), kKey)); };
  const std::string code = newCode();
  ASSERT_FALSE(code.empty());
  const std::map<std::string, std::string> good = {{"grant_type", "authorization_code"},
                                                   {"client_id", client},
                                                   {"code", code},
                                                   {"redirect_uri", test::kRedirect},
                                                   {"code_verifier", test::kVerifier}};
  // An unknown client is an authentication failure, 401 invalid_client; every other bad field is
  // 400 with its own error code.
  struct Case {
    std::string what;
    std::map<std::string, std::string> change;
    int status;
    std::string error;
  } cases[] = {
      {"a wrong verifier", {{"code_verifier", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXX"}}, 400, "invalid_grant"},
      {"a short verifier", {{"code_verifier", "abc"}}, 400, "invalid_grant"},
      {"another client", {{"client_id", other}}, 400, "invalid_grant"},
      {"an unknown client", {{"client_id", "nobody"}}, 401, "invalid_client"},
      {"another redirect", {{"redirect_uri", "http://127.0.0.1:7777/other"}}, 400, "invalid_grant"},
      {"another resource", {{"resource", "https://elsewhere.example/mcp"}}, 400, "invalid_target"},
      {"another grant type", {{"grant_type", "password"}}, 400, "unsupported_grant_type"},
      {"no verifier", {{"code_verifier", ""}}, 400, "invalid_request"},
      {"a made-up code", {{"code", "tlmcp_code_madeup"}}, 400, "invalid_grant"},
  };
  // Each case starts from the good request and overrides only its own fields.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fields = good;
    for (const auto& [k, v] : c.change) fields[k] = v;
    const auto [status, body] = flow.token(fields);
    EXPECT_EQ(status, c.status) << body.dump();
    EXPECT_EQ(body.value("error", ""), c.error);
  }
  // None of those spent the code.
  const auto [status, tokens] = flow.token(good);
  ASSERT_EQ(status, 200) << tokens.dump();
  EXPECT_EQ(tokens["token_type"], "Bearer");
  // One hour of life, and the full scope, since the sign-in asked for both scopes.
  EXPECT_EQ(tokens["expires_in"], 3600);
  EXPECT_EQ(tokens["scope"], "catalog checkout");
  const std::string access = tokens["access_token"];
  EXPECT_EQ(f.access(access), std::string("key=") + kKey + " scope=catalog checkout");
  // Used twice: refused, and what it issued is revoked at once.
  EXPECT_EQ(flow.token(good).second.value("error", ""), "invalid_grant");
  EXPECT_EQ(f.access(access), kInvalidToken);
  // Expired after a minute.
  const std::string late = newCode();
  // kCodeLifetime after it was issued, the code is no longer accepted.
  f.now += kCodeLifetime;
  auto lateFields = good;
  lateFields["code"] = late;
  EXPECT_EQ(flow.token(lateFields).second.value("error", ""), "invalid_grant");
}

TEST(AuthServer, RefreshTokensRotateAndAReusedOneRevokesTheGrant) {
  Fixture f;
  auto flow = f.flow();
  const test::Tokens t = flow.signIn(kKey);
  ASSERT_FALSE(t.refresh.empty());
  // The access token expires after an hour; the refresh gives a new pair of the same grant.
  f.now += kAccessLifetime;
  EXPECT_EQ(f.access(t.access), kInvalidToken);
  // The refresh token outlives the access token; the reply has a new refresh token and an access
  // token for the same key and scope.
  const auto [status, next] = flow.refresh(t.client, t.refresh);
  ASSERT_EQ(status, 200) << next.dump();
  const std::string access = next["access_token"], refresh = next["refresh_token"];
  EXPECT_NE(refresh, t.refresh);
  EXPECT_EQ(f.access(access), std::string("key=") + kKey + " scope=catalog checkout");
  // Another client cannot use it; asking for more scope than granted is refused.
  const std::string other = flow.registerClient("Other");
  // A refresh token is bound to its client, and a refresh cannot widen the scope: admin was never
  // granted.
  EXPECT_EQ(flow.refresh(other, refresh).second.value("error", ""), "invalid_grant");
  EXPECT_EQ(flow.token({{"grant_type", "refresh_token"}, {"client_id", t.client}, {"refresh_token", refresh},
                        {"scope", "catalog admin"}})
                .second.value("error", ""),
            "invalid_scope");
  // The rotated token comes back: refused, and the grant is revoked, the new tokens too.
  EXPECT_EQ(flow.refresh(t.client, t.refresh).second.value("error", ""), "invalid_grant");
  EXPECT_EQ(f.access(access), kInvalidToken);
  EXPECT_EQ(flow.refresh(t.client, refresh).second.value("error", ""), "invalid_grant");
}

TEST(AuthServer, RevocationIsImmediateAndARestartKeepsGrants) {
  Fixture f;
  auto flow = f.flow();
  const test::Tokens kept = flow.signIn(kKey);
  const test::Tokens revoked = flow.signIn("tl_other_key");
  // A sandbox sign-in with no key: an empty key, only the catalog scope, and the sandbox mark.
  const test::Tokens sandbox = flow.signIn("", "", "sandbox");
  EXPECT_EQ(f.access(sandbox.access), "key= scope=catalog sandbox");
  EXPECT_EQ(sandbox.scope, "catalog");
  // RFC 7009: 200 for a known token (the grant ends) and for an unknown one.
  EXPECT_EQ(flow.postForm("/revoke", {{"token", revoked.refresh}, {"client_id", revoked.client}}).status, 200);
  // An unknown token also gets 200, so the answer does not tell whether a token exists.
  EXPECT_EQ(flow.postForm("/revoke", {{"token", "tlmcp_rt_unknown"}}).status, 200);
  EXPECT_EQ(f.access(revoked.access), kInvalidToken);
  // Another client's revocation does not end this grant.
  EXPECT_EQ(flow.postForm("/revoke", {{"token", kept.access}, {"client_id", revoked.client}}).status, 200);
  // A new server and store on the same directory; grants and revocations must come back from disk.
  f.start();
  EXPECT_EQ(f.access(kept.access), std::string("key=") + kKey + " scope=catalog checkout");
  EXPECT_EQ(f.access(revoked.access), kInvalidToken);
  EXPECT_EQ(flow.refresh(kept.client, kept.refresh).first, 200);
}

TEST(AuthServer, BearerTokensAtTheResource) {
  Fixture f;
  // Returns granted, or the challenge from the failed authentication.
  const auto challenge = [&](std::vector<std::pair<std::string, std::string>> headers) {
    HttpRequest r;
    r.headers = std::move(headers);
    auto a = f.server->authenticate(r);
    return a ? std::string("granted") : a.error().challenge;
  };
  EXPECT_EQ(challenge({}), std::string("Bearer resource_metadata=\"") + kPublic +
                               "/.well-known/oauth-protected-resource/mcp\"");
  // A commerce key, a made-up token, another scheme: not tokens of this server.
  EXPECT_EQ(challenge({{"Authorization", std::string("Bearer ") + kKey}}), kInvalidToken);
  EXPECT_EQ(challenge({{"Authorization", "Bearer tlmcp_at_madeup"}}), kInvalidToken);
  EXPECT_EQ(challenge({{"Authorization", "Basic dTpw"}}), kInvalidToken);
  const test::Tokens t = f.flow().signIn(kKey);
  // The scheme name is matched without regard to case.
  EXPECT_EQ(challenge({{"Authorization", "bearer " + t.access}}), "granted");
  EXPECT_EQ(challenge({{"Authorization", "Bearer " + t.refresh}}), kInvalidToken);  // a refresh token is not one
  // Two Authorization headers are refused even when they carry the same valid token.
  EXPECT_EQ(challenge({{"Authorization", "Bearer " + t.access}, {"Authorization", "Bearer " + t.access}}),
            kInvalidToken);
}

TEST(AuthServer, TheStateFilesHoldNoKeyAndNoToken) {
  Fixture f;
  auto flow = f.flow();
  const test::Tokens t = flow.signIn(kKey);
  const auto [status, next] = flow.refresh(t.client, t.refresh);
  ASSERT_EQ(status, 200);
  const std::string code = OAuthFlow::codeOf(flow.signInForm(OAuthFlow::formValue(flow.authorize(t.client).body), kKey));
  std::string everything;
  // Every regular file of state, whether the database or files beside it, must be readable and
  // writable by its owner alone, mode 0600.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(f.dir.path)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(std::filesystem::status(entry.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << entry.path();
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    everything += s.str();
  }
  // Ensures the search below looks at real bytes and cannot pass against an empty directory.
  ASSERT_GT(everything.size(), 0u);
  // None of the key, the first tokens, the rotated pair or a fresh code may appear in the stored
  // bytes.
  for (const std::string& secret : {std::string(kKey), t.access, t.refresh, next["access_token"].get<std::string>(),
                                    next["refresh_token"].get<std::string>(), code}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
    // Nor its secret part alone.
    EXPECT_EQ(everything.find(secret.substr(secret.size() - 20)), std::string::npos) << secret;
  }
}

TEST(AuthServer, PublicURLs) {
  struct Case {
    std::string text;
    std::string url;  // empty: refused
  } cases[] = {
      {"https://mcp.example.com", "https://mcp.example.com"},
      {"https://mcp.example.com/", "https://mcp.example.com"},
      {"HTTPS://mcp.example.com:8443", "https://mcp.example.com:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost", "http://localhost"},
      {"http://mcp.example.com", ""},
      {"https://mcp.example.com/base", ""},
      {"https://mcp.example.com?x", ""},
      {"https://user@mcp.example.com", ""},
      {"mcp.example.com", ""},
      {"ftp://mcp.example.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parsePublicURL(c.text);
    // A refusal compares as an empty string, matching the empty expected URL.
    EXPECT_EQ(r ? *r : "", c.url);
  }
}

}  // namespace
}  // namespace tl::auth
