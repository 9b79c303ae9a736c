/*
 * Builds each step of an OAuth sign-in as an HttpRequest and hands it to the injected send_
 * function, so the same steps run against whatever handler the test supplies. get and post fill in
 * a fixed Host header and the constructor's peer address, while postForm and authorize encode
 * their fields with formBody. signIn chains the steps in the order they depend on each other:
 * registerClient yields the client id, authorize yields a page whose hidden request value feeds
 * signInForm, and that redirect carries the code that exchange trades for tokens using the fixed
 * PKCE verifier. A failed step yields an empty string that the next step passes along, so a break
 * shows up as empty tokens rather than an exception.
 */
#include "support/oauth_flow.h"

#include <regex>

#include "base/url.h"

namespace tl::test {

namespace {

// Joins the fields with '&' in the map's key order, each key and value query-escaped; for example
// {b:"2", a:"1"} gives "a=1&b=2", and an empty map gives "".
std::string formBody(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += url::queryEscape(k) + "=" + url::queryEscape(v);
  }
  return out;
}

}  // namespace

// Compares names exactly, case included, and returns the value of the first header that matches.
std::string headerOf(const HttpResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

HttpResponse OAuthFlow::get(const std::string& path, const std::string& query) {
  HttpRequest r;
  r.method = "GET";
  r.path = path;
  r.query = query;
  // Every request carries this same Host value and the constructor's peer, so a test that needs
  // another client address builds a second OAuthFlow.
  r.headers = {{"Host", "127.0.0.1:1"}};
  r.peer = peer_;
  return send_(r);
}

HttpResponse OAuthFlow::post(const std::string& path, const std::string& contentType, const std::string& body,
                             std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.method = "POST";
  r.path = path;
  r.headers = {{"Host", "127.0.0.1:1"}, {"Content-Type", contentType}};
  // The caller's headers are appended after Host and Content-Type, so a repeated name is sent
  // twice rather than replacing the default.
  r.headers.insert(r.headers.end(), headers.begin(), headers.end());
  r.body = body;
  r.peer = peer_;
  return send_(r);
}

HttpResponse OAuthFlow::postForm(const std::string& path, const std::map<std::string, std::string>& fields,
                                 std::vector<std::pair<std::string, std::string>> headers) {
  return post(path, "application/x-www-form-urlencoded", formBody(fields), std::move(headers));
}

std::string OAuthFlow::registerClient(const std::string& name, const std::string& redirect) {
  json::Value doc = {{"client_name", name}, {"redirect_uris", {redirect}}};
  const HttpResponse r = post("/register", "application/json", doc.dump());
  auto body = json::parse(r.body);
  // Only a 201 whose body parses and holds client_id counts as a registration; anything else
  // returns "".
  if (r.status != 201 || !body || !body->contains("client_id")) return "";
  return (*body)["client_id"].get<std::string>();
}

HttpResponse OAuthFlow::authorize(const std::string& client, const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> q = {{"client_id", client},
                                          {"redirect_uri", kRedirect},
                                          {"response_type", "code"},
                                          {"code_challenge", kChallenge},
                                          {"code_challenge_method", "S256"},
                                          {"state", "st-1"},
                                          {"resource", publicURL_ + "/mcp"}};
  // An override with an empty value removes that default parameter, so a test can omit
  // code_challenge, for instance; any other value replaces or adds one.
  for (const auto& [k, v] : overrides) {
    if (v.empty()) {
      q.erase(k);
    } else {
      q[k] = v;
    }
  }
  return get("/authorize", formBody(q));
}

std::string OAuthFlow::formValue(const std::string& page) {
  std::smatch m;
  // Captures the value attribute that directly follows name="request", up to the next double
  // quote; the static regex is compiled once per program.
  static const std::regex kValue(R"re(name="request" value="([^"]+)")re");
  return std::regex_search(page, m, kValue) ? m[1].str() : "";
}

HttpResponse OAuthFlow::signInForm(const std::string& value, const std::string& key, const std::string& choice) {
  return postForm("/authorize", {{"request", value}, {"api_key", key}, {"choice", choice}});
}

std::string OAuthFlow::codeOf(const HttpResponse& redirect) {
  std::smatch m;
  const std::string location = headerOf(redirect, "Location");
  // Requires '?' or '&' before "code=", so a parameter such as xcode is not matched; the value
  // runs to the next '&' or to the end.
  static const std::regex kCode(R"([?&]code=([^&]+))");
  return std::regex_search(location, m, kCode) ? m[1].str() : "";
}

std::pair<int, json::Value> OAuthFlow::token(const std::map<std::string, std::string>& fields) {
  const HttpResponse r = postForm("/token", fields);
  auto body = json::parse(r.body);
  // A body that is not JSON becomes an empty object, so callers can call value() without checking
  // first.
  return {r.status, body ? *body : json::Value::object()};
}

std::pair<int, json::Value> OAuthFlow::exchange(const std::string& client, const std::string& code) {
  // Sends kRedirect and kVerifier, which must match the redirect_uri and the challenge that
  // authorize sent.
  return token({{"grant_type", "authorization_code"},
                {"client_id", client},
                {"code", code},
                {"redirect_uri", kRedirect},
                {"code_verifier", kVerifier}});
}

std::pair<int, json::Value> OAuthFlow::refresh(const std::string& client, const std::string& refreshToken) {
  return token({{"grant_type", "refresh_token"}, {"client_id", client}, {"refresh_token", refreshToken}});
}

Tokens OAuthFlow::signIn(const std::string& key, const std::string& scope, const std::string& choice) {
  Tokens t;
  t.client = registerClient();
  std::map<std::string, std::string> overrides;
  // An empty scope leaves the parameter out entirely instead of sending scope=.
  if (!scope.empty()) overrides["scope"] = scope;
  const HttpResponse page = authorize(t.client, overrides);
  const HttpResponse redirect = signInForm(formValue(page.body), key, choice);
  const auto [status, body] = exchange(t.client, codeOf(redirect));
  // On a failed exchange only client is set; access, refresh and scope stay empty.
  if (status != 200) return t;
  t.access = body.value("access_token", "");
  t.refresh = body.value("refresh_token", "");
  t.scope = body.value("scope", "");
  return t;
}

}  // namespace tl::test
