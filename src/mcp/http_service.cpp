/*
 * Answers the service endpoints /healthz, /readyz and /metrics, and parses the address list that
 * may read /metrics. HttpService::answer filters by path, applies the same Host check as the MCP
 * endpoint, allows only GET or HEAD, then branches per path. The stopping_ flag, set by
 * stopping(), turns both probes to 503. Readiness comes from the shared Readiness object, and
 * metrics from the options' callback.
 */
#include "mcp/http_service.h"

#include <algorithm>

#include "base/text.h"
#include "mcp/http_transport.h"

namespace tl::mcp {

namespace {

constexpr std::string_view kHealthz = "/healthz";
constexpr std::string_view kReadyz = "/readyz";
constexpr std::string_view kMetrics = "/metrics";

constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

constexpr std::string_view kServing = "ok\n";
constexpr std::string_view kStopping = "stopping\n";
constexpr std::string_view kReady = "ready\n";
constexpr std::string_view kNotReady = "not ready: ";
constexpr std::string_view kMetricsRefused = "metrics are served only to local clients\n";
constexpr std::string_view kProbeMethodRefused = "method not allowed: GET or HEAD\n";

HttpResponse probeText(int status, std::string body, std::string_view type = kTextType) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::string(type);
  // A probe's answer holds only at the moment it is given.
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

}  // namespace

// The first entry that is not an IP address fails the whole list, so no partial list is returned.
Result<std::vector<std::string>> parseAddresses(std::string_view list) {
  std::vector<std::string> out;
  for (const std::string_view entry : listEntries(list)) {
    if (!isIPAddress(entry)) return fail(goQuote(entry) + " is not an IP address");
    out.emplace_back(entry);
  }
  return out;
}

HttpService::HttpService(ServiceOptions opts, Readiness& readiness) : opts_(std::move(opts)), readiness_(readiness) {}

bool HttpService::serves(std::string_view path) { return path == kHealthz || path == kReadyz || path == kMetrics; }

std::optional<HttpResponse> HttpService::answer(const HttpRequest& head, const Context& ctx) {
  // Other paths get none, which leaves them to the caller.
  if (!serves(head.path)) return std::nullopt;
  // DNS rebinding reaches these paths as it reaches the MCP endpoint.
  if (auto refused = hostRefusal(head, opts_.loopback)) return refused;
  // This comes after the Host check, so a POST with a foreign Host gets 403, not 405.
  if (head.method != "GET" && head.method != "HEAD") {
    HttpResponse r = probeText(405, std::string(kProbeMethodRefused));
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  if (head.path == kHealthz) {
    return stopping_ ? probeText(503, std::string(kStopping)) : probeText(200, std::string(kServing));
  }
  if (head.path == kReadyz) {
    // A stopping server answers without probing, so it makes no call to the commerce service.
    if (stopping_) return probeText(503, std::string(kNotReady) + "the server is stopping\n");
    const Readiness::State s = readiness_.probe(ctx);
    return s.ready ? probeText(200, std::string(kReady)) : probeText(503, std::string(kNotReady) + s.reason + "\n");
  }
  // The metrics tell how the server is used: for this machine, and the scrapers named.
  const bool local = loopbackAddress(head.peer) && !viaProxy(head);
  const std::string client = clientAddress(head);
  if (!local && std::find(opts_.metricsAllowed.begin(), opts_.metricsAllowed.end(), client) ==
                    opts_.metricsAllowed.end()) {
    return probeText(403, std::string(kMetricsRefused));
  }
  // With no metrics callback, the reply is 200 with an empty body.
  return probeText(200, opts_.metrics ? opts_.metrics() : std::string(), kExpositionType);
}

}  // namespace tl::mcp
