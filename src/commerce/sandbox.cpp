/*
 * Normalises the commerce base URL and bootstraps a sandbox key with one keyless POST, reading
 * api_key from the JSON reply.
 */
#include "commerce/sandbox.h"

#include "base/json.h"
#include "base/text.h"
#include "base/upstream.h"
#include "build_constants.h"

namespace tl::commerce {

std::string normaliseBaseURL(std::string_view raw) {
  // For example, " x/api// " becomes "x/api". Only a blank or all-slash input falls back to the
  // default.
  const std::string_view t = trimRight(trimSpace(raw), '/');
  if (t.empty()) return std::string(build::DefaultAPIBaseURL);
  return std::string(t);
}

Result<std::string> IssueSandboxKey(const Context& ctx, std::string_view baseURL,
                                    std::shared_ptr<http::Client> client) {
  if (!client) client = http::newClient(http::kDefaultTimeout);
  http::Request req;
  req.method = "POST";
  req.url = normaliseBaseURL(baseURL) + "/bootstrap/sandbox-key";
  if (auto c = http::checkURL(req.url); !c) return std::unexpected(c.error());
  req.body = "{}";
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "tradeloom-mcp"}};
  req.bodyLimit = kSandboxReplyLimit;

  auto resp = client->send(ctx, req);
  // Only a missing reply or a 5xx counts against the upstream. A 4xx is a refusal, and it fails
  // below without being counted.
  if (!resp || resp->status >= 500) upstream::noteFailure(upstream::Kind::kCommerce);
  if (!resp) return wrap("issue sandbox key", resp.error());
  // A body that could not be read whole is used as far as it came.
  if (resp->status >= 400) return fail("issue sandbox key: HTTP " + std::to_string(resp->status));
  const auto noKey = [] { return fail("issue sandbox key: response contained no api_key"); };
  auto body = json::parse(resp->body);
  if (!body || !body->is_object()) return noKey();
  const auto it = body->find("api_key");
  if (it == body->end() || !it->is_string()) return noKey();
  std::string key = it->get<std::string>();
  // A blank key is refused, but a usable one is returned exactly as sent, untrimmed.
  if (trimSpace(key).empty()) return noKey();
  return key;
}

}  // namespace tl::commerce
