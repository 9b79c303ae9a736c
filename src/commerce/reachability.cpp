/*
 * Probes whether the commerce service answers at all, with one keyless read whose outcome becomes
 * either answered or a reason and a detail.
 */
#include "commerce/reachability.h"

#include "base/upstream.h"
#include "commerce/sandbox.h"

namespace tl::commerce {

Reachability CheckReachable(const Context& ctx, std::string_view baseURL, const std::shared_ptr<http::Client>& client) {
  Reachability r;
  http::Request req;
  req.method = "GET";
  req.url = normaliseBaseURL(baseURL) + "/v1/products?limit=1";
  if (auto c = http::checkURL(req.url); !c) {
    r.reason = "the commerce service's URL is not usable";
    r.detail = c.error().text;
    return r;
  }
  req.headers = {{"Accept", "application/json"}, {"User-Agent", "tradeloom-mcp"}};
  req.bodyLimit = 4096;  // only the status matters
  auto resp = client->send(ctx, req);
  // The upstream tracker counts a failure only for no reply, a 5xx or a status below 100. A 401 to
  // the missing key counts as an answer.
  if (!resp || resp->status >= 500 || resp->status < 100) upstream::noteFailure(upstream::Kind::kCommerce);
  if (!resp) {
    // A timeout gets its own reason, and every other transport failure reads as unreachable.
    r.reason = resp.error().kind == ErrorKind::kTimedOut ? "the commerce service did not answer in time"
                                                         : "the commerce service is unreachable";
    r.detail = resp.error().text;
    return r;
  }
  if (resp->status >= 500 || resp->status < 100) {
    r.reason = "the commerce service answered HTTP " + std::to_string(resp->status);
    r.detail = resp->statusLine;
    return r;
  }
  r.answered = true;
  return r;
}

}  // namespace tl::commerce
