// The service endpoints of the HTTP transport, for a service manager, a load balancer or an
// orchestrator, and a metrics scraper:
//   GET /healthz   200 "ok" while the server serves, 503 once it is stopping (liveness)
//   GET /readyz    200 "ready" when the commerce service answered its last check, else 503 with
//                  the reason (readiness; see mcp/readiness.h)
//   GET /metrics   the Prometheus text exposition (mcp/metrics.h), to local clients only (a
//                  loopback connection that came through no proxy) and the addresses of
//                  TRADELOOM_MCP_METRICS_ALLOW
// They take no key and no session, are answered at once on the thread that read them (after the
// Host check, which every path passes first), and are not written to the access log.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_message.h"
#include "mcp/readiness.h"

namespace tl::mcp {

struct ServiceOptions {
  bool loopback = true;  // the server listens on a loopback address (the Host check applies)
  // Client addresses besides the local ones that may read /metrics.
  std::vector<std::string> metricsAllowed;
  // The exposition, made at each scrape.
  std::function<std::string()> metrics;
};

// TRADELOOM_MCP_METRICS_ALLOW: IP addresses, comma-separated (blanks ignored), compared with
// the client's address as the sessions' shares count it (mcp/http_transport.h). Fails with
// "%q is not an IP address".
Result<std::vector<std::string>> parseAddresses(std::string_view list);

class HttpService {
 public:
  HttpService(ServiceOptions opts, Readiness& readiness);

  // Whether `path` is one of the service endpoints.
  static bool serves(std::string_view path);

  // The answer to a request for one of the service endpoints whose header block has been
  // read, or none for any other path. `ctx` is the server's (a readiness check runs with it).
  std::optional<HttpResponse> answer(const HttpRequest& head, const Context& ctx);

  // From the stop on, /healthz answers 503.
  void stopping() { stopping_ = true; }

 private:
  ServiceOptions opts_;
  Readiness& readiness_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tl::mcp
