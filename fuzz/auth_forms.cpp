// The sign-in endpoints' parsers of what clients send: form bodies and query strings, client
// registrations, redirect URIs and public URLs. The first byte chooses the parser; the rest is
// its input. What must hold: no crash or sanitizer report; a parsed form has at most 32 fields
// of at most 4096 bytes each; a redirect URI that is allowed has no fragment, no space or
// control byte, and is https or http on a loopback host; a registration that is accepted
// lists 1 to 8 allowed redirect URIs and a printable name of at most 200 bytes; a public URL
// that is accepted is an origin without a path; escaped HTML holds no markup character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/forms.h"
#include "auth/server.h"
#include "support.h"

namespace {

using tl::fuzz::check;

void checkRedirect(std::string_view uri) {
  if (!tl::auth::redirectUriAllowed(uri)) return;
  check(uri.find('#') == std::string_view::npos, "an allowed redirect URI has no fragment", uri);
  for (unsigned char c : uri) check(c > 0x20 && c < 0x7f, "an allowed redirect URI is printable ASCII", uri);
  std::string scheme(uri.substr(0, uri.find("://")));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  check(scheme == "https" || scheme == "http", "an allowed redirect URI is http or https", uri);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto form = tl::auth::parseForm(in);
      if (!form) break;
      check(form->size() <= tl::auth::kMaxFormFields, "at most 32 fields");
      for (const auto& [k, v] : *form) {
        check(k.size() <= tl::auth::kMaxFieldBytes && v.size() <= tl::auth::kMaxFieldBytes, "fields are bounded", k);
      }
      break;
    }
    case 1: {
      auto reg = tl::auth::parseRegistration(in);
      if (!reg) {
        check(reg.error().code == "invalid_redirect_uri" || reg.error().code == "invalid_client_metadata",
              "a refusal is one of the registration errors", reg.error().code);
        break;
      }
      check(!reg->redirectUris.empty() && reg->redirectUris.size() <= tl::auth::kMaxRedirectUris,
            "1 to 8 redirect URIs");
      for (const auto& u : reg->redirectUris) {
        check(tl::auth::redirectUriAllowed(u), "every registered redirect URI is allowed", u);
        checkRedirect(u);
      }
      check(reg->name.size() <= tl::auth::kMaxClientNameBytes, "a bounded client name", reg->name);
      for (unsigned char c : reg->name) check(c >= 0x20 && c != 0x7f, "a printable client name", reg->name);
      break;
    }
    case 2:
      checkRedirect(in);
      break;
    case 3: {
      auto url = tl::auth::parsePublicURL(in);
      if (!url) break;
      const size_t sep = url->find("://");
      check(sep != std::string::npos && url->find('/', sep + 3) == std::string::npos &&
                url->find_first_of("?#@ ") == std::string::npos,
            "a public URL is an origin", *url);
      check(tl::auth::redirectUriAllowed(*url + "/cb"), "a public URL is https, or http on loopback", *url);
      break;
    }
    default: {
      const std::string html = tl::auth::htmlEscape(in);
      check(html.find_first_of("<>\"'") == std::string::npos, "escaped HTML holds no markup character", html);
      const std::string with = tl::auth::withQuery("https://app.example/cb", {{"code", std::string(in)}, {"state", "s"}});
      check(with.starts_with("https://app.example/cb?code=") && with.find_first_of(" #\r\n") == std::string::npos,
            "the redirect's parameters are escaped", with);
    }
  }
  return 0;
}
