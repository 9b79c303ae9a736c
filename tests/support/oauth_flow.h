// A client and a person signing in through the sign-in endpoints, for the tests: registration,
// the sign-in page and its form, the code exchange and the refresh, each as one request handed
// to `send` (an AuthServer, an HttpEndpoint in OAuth mode, or a running server).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/http_message.h"
#include "base/json.h"

namespace tl::test {

// The verifier and challenge of RFC 7636, appendix B.
inline constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
inline constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
inline constexpr const char* kRedirect = "http://127.0.0.1:7777/callback";

struct Tokens {
  std::string client;
  std::string access;
  std::string refresh;
  std::string scope;
};

class OAuthFlow {
 public:
  OAuthFlow(std::function<HttpResponse(const HttpRequest&)> send, std::string publicURL, std::string peer = "192.0.2.10")
      : send_(std::move(send)), publicURL_(std::move(publicURL)), peer_(std::move(peer)) {}

  HttpResponse get(const std::string& path, const std::string& query = "");
  HttpResponse post(const std::string& path, const std::string& contentType, const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers = {});
  // An application/x-www-form-urlencoded POST of `fields`.
  HttpResponse postForm(const std::string& path, const std::map<std::string, std::string>& fields,
                        std::vector<std::pair<std::string, std::string>> headers = {});

  // Registers a client with `redirect`; returns its id (empty when refused).
  std::string registerClient(const std::string& name = "Test client", const std::string& redirect = kRedirect);
  // GET /authorize with the usual parameters for `client`, `overrides` replacing or adding some
  // (an empty value drops the parameter).
  HttpResponse authorize(const std::string& client, const std::map<std::string, std::string>& overrides = {});
  // The one-time value of a sign-in page; empty when there is none.
  static std::string formValue(const std::string& page);
  // Sends the sign-in form.
  HttpResponse signInForm(const std::string& value, const std::string& key, const std::string& choice = "key");
  // The "code" of a redirect's Location; empty when there is none.
  static std::string codeOf(const HttpResponse& redirect);
  // The token endpoint's answer to `fields`, as JSON (an empty object when the body is not JSON).
  std::pair<int, json::Value> token(const std::map<std::string, std::string>& fields);
  std::pair<int, json::Value> exchange(const std::string& client, const std::string& code);
  std::pair<int, json::Value> refresh(const std::string& client, const std::string& refreshToken);

  // The whole sign-in: register, authorize, the form with `key` (or the sandbox), the exchange.
  Tokens signIn(const std::string& key, const std::string& scope = "", const std::string& choice = "key");

 private:
  std::function<HttpResponse(const HttpRequest&)> send_;
  std::string publicURL_;
  std::string peer_;
};

// The value of a response header, empty when absent.
std::string headerOf(const HttpResponse& r, const std::string& name);

}  // namespace tl::test
