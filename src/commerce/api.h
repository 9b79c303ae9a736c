// The commerce API bridge: catalogue reads, checkout steps with their short-lived checkout
// access tokens. Each call is one or two HTTP exchanges; nothing is cached or retried.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "commerce/checkout_tools.h"

namespace tl::commerce {

// Where and as whom the bridge calls: the normalised base URL (no trailing "/"), the API
// key and the shared HTTP client.
struct Api {
  std::string baseURL;
  std::string apiKey;
  std::shared_ptr<http::Client> http;
};

using QueryValues = std::map<std::string, std::string>;

// Takes the listed query keys from the tool arguments (null when absent): texts trimmed and
// kept when something is left, numbers truncated toward zero and written in decimal, other
// values ignored.
QueryValues readQuery(const json::Value* args, const std::vector<std::string_view>& keys);

// One GET below the base URL with "Accept" and "X-API-Key". Returns the object
// {"method","path","read_only","tool","tradeloom_response"}. Fails with
// "failed to build Tradeloom request: ..." (an unusable URL, a header value with a line
// break), "Tradeloom request failed: ...",
// "failed to read Tradeloom response: ...", "Tradeloom returned HTTP %d: %s" or
// "Tradeloom returned non-JSON payload: ...".
Result<json::Value> executeReadTool(const Context& ctx, const Api& api, std::string_view tool, const std::string& path,
                                    const QueryValues& query);

// Asks for a fresh checkout access token with the API key; returns it untrimmed. Fails with
// "failed to build checkout token request: ...", "checkout token request failed: ...",
// "failed to read checkout token response: ...", "checkout token request returned HTTP %d: %s",
// "failed to decode checkout token response: ..." or "checkout token response missing token".
Result<std::string> issueCheckoutAccessToken(const Context& ctx, const Api& api);

// One checkout step: a fresh token, then the tool's request with the arguments (less the
// session id, which moves into the path) as the body. Returns the object
// {"method","path","tool","tradeloom_response"}. Fails with the token texts, the
// "session_id" argument texts, or the request texts of executeReadTool. A session id that
// checkPathID refuses fails before the token is asked for.
Result<json::Value> executeTool(const Context& ctx, const Api& api, const json::Value* args, const CanonicalTool& tool);

// The argument under `key` with white space removed at both ends. Fails with
// "%s is required" when missing and "%s must be a non-empty string" when not a text or blank.
Result<std::string> requiredStringArg(const json::Value* args, std::string_view key);

// The longest id that goes into a URL path (a product, order or session id): far beyond any
// id the API hands out, and short enough that its encoded form fits every server's limit.
inline constexpr size_t kMaxPathIDBytes = 2048;

// Checks an id (already trimmed) that becomes one URL path segment. "." and ".." are refused,
// since a proxy or server that normalises paths would route them to another endpoint; so is
// an id over kMaxPathIDBytes. Fails with "%s must not be \".\" or \"..\"" or
// "%s is longer than 2048 bytes", the placeholder being the argument's key.
Result<void> checkPathID(std::string_view key, std::string_view id);

}  // namespace tl::commerce
