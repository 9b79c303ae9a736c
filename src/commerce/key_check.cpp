/*
 * Tests whether the commerce service takes an API key by sending it on one small authenticated
 * read and sorting the reply into accepted, refused or unchecked.
 */
#include "commerce/key_check.h"

#include "commerce/sandbox.h"

namespace tl::commerce {

KeyVerdict CheckAPIKey(const Context& ctx, std::string_view baseURL, const std::shared_ptr<http::Client>& client,
                       const std::string& key) {
  // The explicit length 3 puts the NUL in the set as well, so a key holding CR, LF or NUL is
  // refused without any request.
  if (key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return KeyVerdict::kRefused;
  http::Request req;
  req.method = "GET";
  req.url = normaliseBaseURL(baseURL) + "/v1/products?limit=1";
  if (!http::checkURL(req.url)) return KeyVerdict::kUnreachable;
  req.headers = {{"Accept", "application/json"}, {"X-API-Key", key}, {"User-Agent", "tradeloom-mcp"}};
  req.bodyLimit = 4096;  // only the status matters
  auto resp = client->send(ctx, req);
  if (!resp) return KeyVerdict::kUnreachable;
  if (resp->status >= 200 && resp->status < 300) return KeyVerdict::kAccepted;
  if (resp->status == 401 || resp->status == 403) return KeyVerdict::kRefused;
  // A URL that fails the check and any status other than 2xx, 401 or 403 (404 or 500, say) leave
  // the key unchecked rather than refused.
  return KeyVerdict::kUnreachable;
}

}  // namespace tl::commerce
