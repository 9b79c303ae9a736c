/*
 * Builds the HTML pages of the browser sign-in step: the page that asks for an API key and the
 * page shown when sign-in cannot go on. Both put their body between kHead and kTail and pass
 * through page, which sets the HTML content type and the headers that forbid caching, framing and
 * referrers. Every text inserted into the markup from outside is passed through htmlEscape first.
 */
#include "auth/pages.h"

#include "auth/forms.h"

namespace tl::auth {

namespace {

constexpr std::string_view kHead =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Sign in to Tradeloom</title>\n<style>\n"
    "body{font-family:system-ui,sans-serif;max-width:34rem;margin:3rem auto;padding:0 1rem;color:#1d1d1f}\n"
    "label,input,button{display:block;width:100%;box-sizing:border-box;font-size:1rem}\n"
    "input{padding:.5rem;margin:.3rem 0 1rem}button{padding:.6rem;margin:.5rem 0}\n"
    ".notice{padding:.6rem;background:#fff3cd;border:1px solid #e0c36c}\n"
    "</style>\n</head>\n<body>\n<main>\n";
constexpr std::string_view kTail = "</main>\n</body>\n</html>\n";

// What each scope lets the client do, in the words of the page.
std::string scopeWords(std::string_view scope) {
  // Any scope that contains checkout anywhere in its text gets the wider wording; every other
  // scope gets the read-only wording.
  return scope.find("checkout") != std::string_view::npos
             ? "read the catalogue and your orders, and create and complete checkouts"
             : "read the catalogue and your orders";
}

// The policy blocks every source except inline styles, which matches pages that carry only kHead's
// style block and no scripts.
HttpResponse page(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  r.body = std::move(body);
  // Never kept by a cache, never shown inside another site's frame, and the address (with
  // its parameters) never sent on as a referrer.
  r.headers = {
      {"Cache-Control", "no-store"},
      {"Pragma", "no-cache"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
  };
  return r;
}

}  // namespace

HttpResponse signInPage(const SignInPage& p, int status) {
  // An empty client name falls back to generic wording; a given name is escaped before it is
  // inserted.
  const std::string who = p.clientName.empty() ? "An application" : htmlEscape(p.clientName);
  std::string b(kHead);
  b += "<h1>Sign in to Tradeloom</h1>\n";
  b += "<p><strong>" + who + "</strong> asks to " + scopeWords(p.scope) + " on your behalf.</p>\n";
  if (!p.notice.empty()) b += "<p class=\"notice\" role=\"alert\">" + htmlEscape(p.notice) + "</p>\n";
  b += "<form method=\"post\" action=\"/authorize\">\n";
  // The pending request travels back in a hidden field, escaped for the attribute; both buttons
  // post it, along with a choice of key or sandbox.
  b += "<input type=\"hidden\" name=\"request\" value=\"" + htmlEscape(p.formValue) + "\">\n";
  b += "<label for=\"api_key\">Your Tradeloom API key</label>\n";
  b += "<input id=\"api_key\" name=\"api_key\" type=\"password\" autocomplete=\"off\" spellcheck=\"false\">\n";
  b += "<button type=\"submit\" name=\"choice\" value=\"key\">Sign in with this key</button>\n";
  b += "<button type=\"submit\" name=\"choice\" value=\"sandbox\">Use the read-only sandbox instead</button>\n";
  b += "</form>\n";
  b += "<p>The key stays with this server: " + who +
       " receives tokens that this server can revoke, never the key itself.</p>\n";
  b += kTail;
  return page(status, std::move(b));
}

HttpResponse errorPage(int status, std::string_view why) {
  std::string b(kHead);
  // why is escaped like every other text inserted into the page.
  b += "<h1>This sign-in cannot go on</h1>\n<p>" + htmlEscape(why) + "</p>\n";
  b += "<p>Start the sign-in again from your application.</p>\n";
  b += kTail;
  return page(status, std::move(b));
}

}  // namespace tl::auth
