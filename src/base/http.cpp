/*
 * Sends HTTP requests through libcurl, which curl() loads and binds once on first use. A
 * CurlClient makes its easy handle lazily and resets it before each request. It installs callbacks
 * that fill a Response: onBody caps the body, onHeader keeps the status line and onProgress aborts
 * on cancellation. It then turns curl's outcome into an error or a Response with an optional
 * readError. routeFor takes the proxy and CA options from Settings, while checkURL and
 * checkHeaders validate input before anything is sent.
 */
#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <initializer_list>
#include <mutex>

#include "base/dynlib.h"
#include "base/text.h"

namespace tl::http {

namespace {

// libcurl's entry points, bound when the first request needs them.
struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_strerror) url_strerror;
};

// Loads and initialises libcurl once; later calls return the same outcome.
Result<const Curl*> curl() {
  static Curl api;
  static std::string error;
  static std::once_flag once;
  // Concurrent first requests load the library only once. A failure stays in error, so every later
  // call fails with the same text and never retries the load.
  std::call_once(once, [] {
    constexpr const char* kLib = "libcurl.so.4";
    auto h = dynlib::open(kLib);
    if (!h) {
      error = "HTTP client unavailable: " + h.error().text;
      return;
    }
    // bind records only the first missing symbol's message, and &= keeps going, so ok ends false
    // if any one binding failed.
    bool ok = true;
    ok &= dynlib::bind(*h, kLib, "curl_global_init", api.global_init, error);
    ok &= dynlib::bind(*h, kLib, "curl_easy_init", api.easy_init, error);
    ok &= dynlib::bind(*h, kLib, "curl_easy_cleanup", api.easy_cleanup, error);
    ok &= dynlib::bind(*h, kLib, "curl_easy_reset", api.easy_reset, error);
    ok &= dynlib::bind(*h, kLib, "curl_easy_setopt", api.easy_setopt, error);
    ok &= dynlib::bind(*h, kLib, "curl_easy_perform", api.easy_perform, error);
    ok &= dynlib::bind(*h, kLib, "curl_easy_getinfo", api.easy_getinfo, error);
    ok &= dynlib::bind(*h, kLib, "curl_easy_strerror", api.easy_strerror, error);
    ok &= dynlib::bind(*h, kLib, "curl_slist_append", api.slist_append, error);
    ok &= dynlib::bind(*h, kLib, "curl_slist_free_all", api.slist_free_all, error);
    ok &= dynlib::bind(*h, kLib, "curl_url", api.url, error);
    ok &= dynlib::bind(*h, kLib, "curl_url_set", api.url_set, error);
    ok &= dynlib::bind(*h, kLib, "curl_url_cleanup", api.url_cleanup, error);
    ok &= dynlib::bind(*h, kLib, "curl_url_strerror", api.url_strerror, error);
    if (!ok) {
      error = "HTTP client unavailable: " + error;
      return;
    }
    // A failed global_init leaves api filled but sets error, so callers still get a failure.
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) error = "HTTP client unavailable: curl_global_init failed";
  });
  // error stays empty only on full success, so it alone decides the outcome.
  if (!error.empty()) return fail(error);
  return &api;
}

struct Sink {
  std::string* body;
  size_t limit;
  bool cut = false;
};

// Example: with limit 10, body holding 8 bytes and a 5-byte chunk, 2 bytes are appended and cut is
// set. Returning 0 instead of len makes libcurl end the transfer with a write error.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (sink->body->size() + len > sink->limit) {
    sink->body->append(data, sink->limit - sink->body->size());
    sink->cut = true;
    return 0;  // stop reading: the rest of the body is not wanted
  }
  sink->body->append(data, len);
  return len;
}

// Keeps the last status line ("HTTP/1.1 404 Not Found") without its version.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  // Runs once per header line, and each status line overwrites the last, so the final reply's
  // stays. For example, "HTTP/1.1 404 Not Found\r\n" yields "404 Not Found".
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const size_t space = line.find(' ');
    *static_cast<std::string*>(user) = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
  }
  return len;
}

// The reason phrase of common statuses, for replies whose status line has none (HTTP/2).
const char* reasonPhrase(long status) {
  // clang-format off
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Unknown codes get no phrase, and send then shows the bare number.
    default: return "";
  }
  // clang-format on
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which send reports as
  // kCancelled. Cancellation is noticed at the next poll, not at once.
  return static_cast<const Context*>(user)->cancelled() ? 1 : 0;
}

// The first of the named settings that holds something.
std::string firstSet(const Settings& s, std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    // A value of only spaces counts as unset, and the trimmed value is returned.
    if (auto v = s.get(name); v && !trimSpace(*v).empty()) return std::string(trimSpace(*v));
  }
  return "";
}

// Keeps one easy handle across requests so libcurl's connection cache survives. api_ and handle_
// stay null until a send first loads curl, which is why the destructor checks handle_.
class CurlClient final : public Client {
 public:
  // The handle is made on the first request, so building a client costs nothing.
  CurlClient(std::chrono::milliseconds timeout, size_t maxReplyBytes)
      : timeout_(timeout), maxReplyBytes_(maxReplyBytes) {}
  ~CurlClient() override {
    if (handle_) api_->easy_cleanup(handle_);
  }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Result<Response> send(const Context& ctx, const Request& req) override {
    // This is checked before libcurl is loaded, so a cancelled context costs nothing.
    if (ctx.cancelled()) return fail(kContextCanceled, ErrorKind::kCancelled);
    // The exchange has the client's limit, cut to what is left of the caller's budget.
    const std::chrono::milliseconds limit = ctx.bound(timeout_);
    // Example: timeout_ of 20 s with 3 s of budget left gives a 3 s limit, and a spent budget
    // gives zero or less and fails here.
    if (limit <= std::chrono::milliseconds::zero()) return fail(budgetSpentText(ctx), ErrorKind::kTimedOut);
    TL_TRY_VOID(checkHeaders(req.headers));
    if (!handle_) {
      auto api = curl();
      if (!api) return std::unexpected(api.error());
      api_ = *api;
      handle_ = api_->easy_init();
      // api_ is already set, so the next send retries only easy_init.
      if (!handle_) return fail("HTTP client unavailable: curl_easy_init failed");
    }
    const Curl& c = *api_;
    CURL* h = handle_;
    // Clears every option the previous request left, such as callbacks, body and proxy, so none
    // carries into this one.
    c.easy_reset(h);  // keeps the connection cache

    Response resp;
    // Example: a bodyLimit of 1000 reads at most 1000 bytes, while 0 leaves maxReplyBytes_ as the
    // only bound.
    Sink sink{&resp.body, req.bodyLimit != 0 ? std::min(req.bodyLimit, maxReplyBytes_) : maxReplyBytes_};
    // Zeroed so that an empty first byte afterwards shows libcurl wrote no message.
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers) headers = c.slist_append(headers, (k + ": " + v).c_str());
    // No "Expect: 100-continue" round trip for larger bodies.
    headers = c.slist_append(headers, "Expect:");

    c.easy_setopt(h, CURLOPT_URL, req.url.c_str());
    // Keeps dot segments such as /a/../b exactly as built.
    c.easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Stops libcurl from using signals, which a multithreaded process cannot share safely.
    c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    c.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    c.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    c.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    c.easy_setopt(h, CURLOPT_HEADERDATA, &resp.statusLine);
    // Progress callbacks are off by default; enabling them lets onProgress see cancellation.
    c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    c.easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
    if (req.method == "GET") {
      c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      // POSTFIELDS does not copy, so req.body must stay unchanged until easy_perform returns, and
      // the reference held through the call keeps it so.
      c.easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      // The explicit size sends a body that holds NUL bytes whole.
      c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }

    // The proxy and CA options, always set, so that libcurl reads none from the environment
    // (an empty proxy means none).
    const Route route = routeFor(req.settings ? *req.settings : *Settings::process(), req.url);
    // An empty string here turns proxying off instead of letting libcurl consult the environment.
    c.easy_setopt(h, CURLOPT_PROXY, route.proxy.c_str());
    c.easy_setopt(h, CURLOPT_NOPROXY, route.noProxy.empty() ? nullptr : route.noProxy.c_str());
    if (!route.caFile.empty()) c.easy_setopt(h, CURLOPT_CAINFO, route.caFile.c_str());
    if (!route.caDir.empty()) c.easy_setopt(h, CURLOPT_CAPATH, route.caDir.c_str());
    const CURLcode rc = c.easy_perform(h);
    long status = 0;
    // status stays 0 when no status line arrived, which is how the branches below tell a transport
    // failure from a body cut short.
    c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    c.slist_free_all(headers);
    c.easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    // The header list was just freed and errbuf lives on this stack frame, so the handle's
    // pointers to both are cleared before they dangle.
    c.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

    const std::string message = errbuf[0] != 0 ? std::string(errbuf) : std::string(c.easy_strerror(rc));
    // This check comes first, so a cancelled transfer fails even after a status arrived.
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(kContextCanceled, ErrorKind::kCancelled);
    // A time-out that the budget set, not the client's own limit, is told as the budget.
    const bool budgetCut = rc == CURLE_OPERATION_TIMEDOUT && limit < timeout_;
    if (rc != CURLE_OK) {
      // With a status, the call still succeeds below, carrying the partial body and readError.
      if (status == 0) {
        if (budgetCut) return fail(budgetSpentText(ctx), ErrorKind::kTimedOut);
        return fail(message, rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimedOut : ErrorKind::kOther);
      }
      // The status line arrived but the body did not come whole.
      resp.readError = Error(sink.cut    ? "reply body exceeds " + std::to_string(sink.limit) + " bytes"
                             : budgetCut ? budgetSpentText(ctx)
                                         : message);
    }
    resp.status = static_cast<int>(status);
    // "404" alone (HTTP/2 has no reason phrase) reads as "404 Not Found".
    if (resp.statusLine.find(' ') == std::string::npos) {
      // Example: status 404 with a statusLine of "404" becomes "404 Not Found", and 418 stays
      // "418".
      const std::string reason = reasonPhrase(status);
      resp.statusLine = std::to_string(status) + (reason.empty() ? "" : " " + reason);
    }
    return resp;
  }

 private:
  std::chrono::milliseconds timeout_;
  size_t maxReplyBytes_;
  const Curl* api_ = nullptr;
  CURL* handle_ = nullptr;
};

}  // namespace

Route routeFor(const Settings& settings, std::string_view url) {
  Route r;
  const bool https = url.size() >= 8 && asciiLower(url.substr(0, 8)) == "https://";
  // As curl: the upper-case HTTP_PROXY is not read (a CGI program's environment carries a
  // client's "Proxy:" header under that name).
  r.proxy = https ? firstSet(settings, {"https_proxy", "HTTPS_PROXY"}) : firstSet(settings, {"http_proxy"});
  // all_proxy fills in only when the scheme's own proxy is unset.
  if (r.proxy.empty()) r.proxy = firstSet(settings, {"all_proxy", "ALL_PROXY"});
  r.noProxy = firstSet(settings, {"no_proxy", "NO_PROXY"});
  r.caFile = firstSet(settings, {"CURL_CA_BUNDLE", "SSL_CERT_FILE"});
  r.caDir = firstSet(settings, {"SSL_CERT_DIR"});
  return r;
}

Result<void> checkURL(const std::string& url) {
  // The length check comes before libcurl is loaded, so an oversized URL fails with this text even
  // where libcurl is absent.
  if (url.size() > kMaxURLBytes) return fail("URL longer than " + std::to_string(kMaxURLBytes) + " bytes");
  auto api = curl();
  if (!api) return std::unexpected(api.error());
  const Curl& c = **api;
  CURLU* u = c.url();
  if (!u) return fail("out of memory");
  // Only parses the URL; NON_SUPPORT_SCHEME lets other schemes pass the parse, and
  // CURLOPT_PROTOCOLS_STR still limits what send will use.
  const CURLUcode rc = c.url_set(u, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME);
  c.url_cleanup(u);
  if (rc != CURLUE_OK) return fail(std::string("invalid URL: ") + c.url_strerror(rc));
  return {};
}

Result<void> checkHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    // The explicit length 3 puts the NUL byte inside the view, which a C string would end at.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail("invalid value for header \"" + name + "\": it holds a CR, LF or NUL byte");
    }
  }
  return {};
}

std::shared_ptr<Client> newClient(std::chrono::milliseconds timeout, size_t maxReplyBytes) {
  return std::make_shared<CurlClient>(timeout, maxReplyBytes);
}

}  // namespace tl::http
