/*
 * Calls the commerce HTTP API for tool invocations. Read tools send a GET with the API key and
 * query values taken from the arguments. Other tools first obtain a checkout token by POST, then
 * send the tool's method with the arguments as a JSON body and the token as the only credential.
 * Each send records failures in the process-wide upstream tally, then checks the transport error,
 * read error, non-2xx status and JSON decoding in that order. A successful reply is wrapped in an
 * object that names the tool, method and path next to the decoded response.
 */
#include "commerce/api.h"

#include <cmath>
#include <limits>

#include "base/text.h"
#include "base/upstream.h"
#include "base/url.h"

namespace tl::commerce {

namespace {

// Failure steps of the commerce calls.
constexpr std::string_view kBuildRequest = "failed to build Tradeloom request";
constexpr std::string_view kRequestFailed = "Tradeloom request failed";
constexpr std::string_view kReadResponse = "failed to read Tradeloom response";
constexpr std::string_view kNonJSON = "Tradeloom returned non-JSON payload";
constexpr std::string_view kBuildToken = "failed to build checkout token request";
constexpr std::string_view kTokenFailed = "checkout token request failed";
constexpr std::string_view kReadToken = "failed to read checkout token response";
constexpr std::string_view kDecodeToken = "failed to decode checkout token response";
constexpr std::string_view kTokenMissing = "checkout token response missing token";
constexpr std::string_view kTokenPath = "/v1/account/checkout-access-tokens";
constexpr std::string_view kTokenBody = R"({"ttl_minutes":15})";

std::string httpStatusText(std::string_view prefix, const http::Response& r) {
  std::string t(prefix);
  // The body is trimmed so surrounding white space does not spill into the message: status 503
  // with body " busy\n" gives "... HTTP 503: busy".
  t.append(" HTTP ").append(std::to_string(r.status)).append(": ").append(trimSpace(r.body));
  return t;
}

bool ok2xx(int status) { return status >= 200 && status <= 299; }

// A request that got no answer, or a server error, counts as a failure of the commerce service.
void noteOutcome(const Result<http::Response>& resp) {
  // Replies below 500 with a complete body, 4xx included, are not counted.
  if (!resp || resp->readError || resp->status >= 500) upstream::noteFailure(upstream::Kind::kCommerce);
}

// An integer written the way the API expects: the fraction dropped toward zero. Values
// beyond the 64-bit range are held at its ends.
std::string truncatedInteger(const json::Value& v) {
  // Signed integers are written as they are. Unsigned ones above INT64_MAX are clamped:
  // 18446744073709551615 gives 9223372036854775807.
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return std::to_string(std::min<uint64_t>(u, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  }
  // Doubles are truncated first, so 3.9 gives "3" and -3.9 gives "-3"; the bounds are checked
  // before the cast because converting an out-of-range double is undefined.
  const double d = std::trunc(v.get<double>());
  if (d >= 9223372036854775807.0) return std::to_string(std::numeric_limits<int64_t>::max());
  if (d <= -9223372036854775808.0) return std::to_string(std::numeric_limits<int64_t>::min());
  return std::to_string(static_cast<int64_t>(d));
}

}  // namespace

Result<std::string> requiredStringArg(const json::Value* args, std::string_view key) {
  const std::string k(key);
  // A null or non-object args, or a missing key, fails as "<key> is required"; a non-string or
  // all-white-space value fails as "must be a non-empty string"; the value is returned trimmed.
  if (args == nullptr || !args->is_object() || !args->contains(k)) return fail(k + " is required");
  const json::Value& v = (*args)[k];
  if (!v.is_string()) return fail(k + " must be a non-empty string");
  const std::string_view t = trimSpace(v.get_ref<const std::string&>());
  if (t.empty()) return fail(k + " must be a non-empty string");
  return std::string(t);
}

Result<void> checkPathID(std::string_view key, std::string_view id) {
  // "." and ".." are refused because, placed in a URL path, they read as path steps rather than as
  // an id.
  if (id == "." || id == "..") return fail(std::string(key) + " must not be \".\" or \"..\"");
  if (id.size() > kMaxPathIDBytes) {
    return fail(std::string(key) + " is longer than " + std::to_string(kMaxPathIDBytes) + " bytes");
  }
  return {};
}

// Only the listed keys are read. Strings are trimmed and dropped when empty, numbers become
// truncated integers, and other JSON types are skipped. The map orders the query by key.
QueryValues readQuery(const json::Value* args, const std::vector<std::string_view>& keys) {
  QueryValues q;
  if (args == nullptr || !args->is_object()) return q;
  for (const auto key : keys) {
    const auto it = args->find(std::string(key));
    if (it == args->end()) continue;
    if (it->is_string()) {
      const std::string_view t = trimSpace(it->get_ref<const std::string&>());
      if (!t.empty()) q[std::string(key)] = std::string(t);
    } else if (it->is_number()) {
      q[std::string(key)] = truncatedInteger(*it);
    }
  }
  return q;
}

Result<json::Value> executeReadTool(const Context& ctx, const Api& api, std::string_view tool, const std::string& path,
                                    const QueryValues& query) {
  http::Request req;
  req.method = "GET";
  req.url = api.baseURL + path;
  // "?" is added only when a value survived readQuery, so an empty set leaves a bare path.
  if (!query.empty()) req.url.append("?").append(url::encodeQuery(query));
  // The URL and headers are validated before anything is sent; these failures carry the
  // build-request prefix.
  if (auto c = http::checkURL(req.url); !c) return wrap(kBuildRequest, c.error());
  req.headers = {{"Accept", "application/json"}, {"X-API-Key", api.apiKey}};
  if (auto c = http::checkHeaders(req.headers); !c) return wrap(kBuildRequest, c.error());

  auto resp = api.http->send(ctx, req);
  noteOutcome(resp);
  if (!resp) return wrap(kRequestFailed, resp.error());
  // A broken body counts as a failure even with a 2xx status, because it is checked before the
  // status.
  if (resp->readError) return wrap(kReadResponse, *resp->readError);
  if (!ok2xx(resp->status)) return fail(httpStatusText("Tradeloom returned", *resp));
  auto body = json::parse(resp->body);
  if (!body) return wrap(kNonJSON, body.error());

  json::Value out = json::Value::object();
  out["tool"] = tool;
  out["method"] = "GET";
  out["path"] = path;
  out["read_only"] = true;
  // Any JSON type is accepted here, unlike executeTool, which needs an object or null.
  out["tradeloom_response"] = std::move(*body);
  return out;
}

Result<std::string> issueCheckoutAccessToken(const Context& ctx, const Api& api) {
  http::Request req;
  req.method = "POST";
  req.url = api.baseURL + std::string(kTokenPath);
  if (auto c = http::checkURL(req.url); !c) return wrap(kBuildToken, c.error());
  // The token is requested with a 15-minute lifetime.
  req.body = std::string(kTokenBody);
  req.headers = {{"Content-Type", "application/json"}, {"X-API-Key", api.apiKey}};
  if (auto c = http::checkHeaders(req.headers); !c) return wrap(kBuildToken, c.error());

  auto resp = api.http->send(ctx, req);
  noteOutcome(resp);
  if (!resp) return wrap(kTokenFailed, resp.error());
  if (resp->readError) return wrap(kReadToken, *resp->readError);
  if (!ok2xx(resp->status)) return fail(httpStatusText("checkout token request returned", *resp));
  auto body = json::parse(resp->body);
  if (!body) return wrap(kDecodeToken, body.error());
  if (!body->is_object()) return wrap(kDecodeToken, Error("reply is not a JSON object"));
  std::string token;
  // A missing or null "token" leaves the text empty and ends in the missing-token error; a
  // non-string value fails to decode instead.
  if (auto it = body->find("token"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) return wrap(kDecodeToken, Error("\"token\" is not a string"));
    token = it->get<std::string>();
  }
  // A token of only white space counts as missing, but a valid token is returned untrimmed.
  if (trimSpace(token).empty()) return fail(std::string(kTokenMissing));
  return token;
}

Result<json::Value> executeTool(const Context& ctx, const Api& api, const json::Value* args,
                                const CanonicalTool& tool) {
  constexpr std::string_view kPlaceholder = "{sessionID}";
  const bool hasSession = tool.PathTemplate.find(kPlaceholder) != std::string::npos;
  // A string session_id is checked before the token request, so a bad id fails without issuing a
  // token; a missing or non-string id is caught later by requiredStringArg, after the token was
  // issued.
  if (hasSession && args != nullptr && args->is_object()) {
    if (auto it = args->find("session_id"); it != args->end() && it->is_string()) {
      TL_TRY_VOID(checkPathID("session_id", trimSpace(it->get_ref<const std::string&>())));
    }
  }
  auto token = issueCheckoutAccessToken(ctx, api);
  if (!token) return std::unexpected(token.error());

  // The arguments are copied so session_id can be removed from the body without changing the
  // caller's value.
  json::Value payload = (args != nullptr && args->is_object()) ? *args : json::Value::object();
  std::string path = tool.PathTemplate;
  if (hasSession) {
    auto sessionID = requiredStringArg(&payload, "session_id");
    if (!sessionID) return std::unexpected(sessionID.error());
    // session_id goes into the path only, never into the body.
    payload.erase("session_id");
    const std::string segment = url::pathEscape(*sessionID);
    // The search resumes after each inserted segment, so text inside the segment is never searched
    // again; pathEscape has already turned any braces in the id into %7B and %7D.
    for (size_t at = path.find(kPlaceholder); at != std::string::npos;
         at = path.find(kPlaceholder, at + segment.size())) {
      path.replace(at, kPlaceholder.size(), segment);
    }
  }

  http::Request req;
  req.method = tool.Method;
  req.url = api.baseURL + path;
  auto body = json::compact(payload);
  if (!body) return wrap("failed to encode tool payload", body.error());
  req.body = std::move(*body);
  if (auto c = http::checkURL(req.url); !c) return wrap(kBuildRequest, c.error());
  // The checkout token alone authenticates this call; the API key is not sent.
  req.headers = {{"Content-Type", "application/json"}, {"X-Checkout-Token", *token}};
  if (auto c = http::checkHeaders(req.headers); !c) return wrap(kBuildRequest, c.error());

  auto resp = api.http->send(ctx, req);
  noteOutcome(resp);
  if (!resp) return wrap(kRequestFailed, resp.error());
  if (resp->readError) return wrap(kReadResponse, *resp->readError);
  if (!ok2xx(resp->status)) return fail(httpStatusText("Tradeloom returned", *resp));
  auto decoded = json::parse(resp->body);
  if (!decoded) return wrap(kNonJSON, decoded.error());
  // JSON null is accepted as an empty reply; any other non-object, such as an array, fails with
  // its type named.
  if (!decoded->is_object() && !decoded->is_null()) {
    return wrap(kNonJSON, Error("reply is a JSON " + std::string(decoded->type_name()) + ", not an object"));
  }

  json::Value out = json::Value::object();
  out["tool"] = tool.Name;
  out["method"] = tool.Method;
  out["path"] = path;
  out["tradeloom_response"] = std::move(*decoded);
  return out;
}

}  // namespace tl::commerce
