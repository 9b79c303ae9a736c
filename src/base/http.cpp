#include "base/http.h"

#include <curl/curl.h>

#include <mutex>

namespace tl::http {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  size_t limit;
  bool cut = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (sink->limit != 0 && sink->body->size() + len > sink->limit) {
    sink->body->append(data, sink->limit - sink->body->size());
    sink->cut = true;
    return 0;  // stop reading: the rest of the body is not wanted
  }
  sink->body->append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->cancelled() ? 1 : 0;
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
    globalInit();
    handle_ = curl_easy_init();
  }
  ~CurlClient() override {
    if (handle_) curl_easy_cleanup(handle_);
  }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Result<Response> send(const Context& ctx, const Request& req) override {
    if (!handle_) return fail("http client could not be created");
    if (ctx.cancelled()) return fail(kContextCanceled, ErrorKind::kCancelled);
    CURL* h = handle_;
    curl_easy_reset(h);  // keeps the connection cache

    Response resp;
    Sink sink{&resp.body, req.bodyLimit};
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    // No "Expect: 100-continue" round trip for larger bodies.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

    const std::string message = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(kContextCanceled, ErrorKind::kCancelled);
    if (rc != CURLE_OK) {
      if (status == 0) return fail(message);
      // The status line arrived but the body did not come whole.
      resp.readError = Error(sink.cut ? "body read limit reached" : message);
    }
    resp.status = static_cast<int>(status);
    return resp;
  }

 private:
  std::chrono::milliseconds timeout_;
  CURL* handle_ = nullptr;
};

}  // namespace

Result<void> checkURL(const std::string& url) {
  globalInit();
  CURLU* u = curl_url();
  if (!u) return fail("out of memory");
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return fail(std::string("invalid URL: ") + curl_url_strerror(rc));
  return {};
}

std::shared_ptr<Client> newClient(std::chrono::milliseconds timeout) {
  return std::make_shared<CurlClient>(timeout);
}

}  // namespace tl::http
