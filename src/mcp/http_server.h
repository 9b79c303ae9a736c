// The Streamable HTTP server of tradeloom-mcp (Boost.Beast on Boost.Asio): it reads requests
// within their bounds, hands each to the HttpEndpoint and writes the reply, and stops cleanly
// on SIGINT or SIGTERM.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcp/access_log.h"
#include "mcp/http_transport.h"
#include "mcp/readiness.h"

namespace tl::mcp {

struct HttpServeOptions {
  ListenAddress address;
  HttpOptions endpoint;
  // Called once the socket listens, with the endpoint's URL (the port filled in when 0 was asked for).
  std::function<void(std::string_view url)> onListening;
  // Called once the socket listens and before any request is taken, with the endpoint's URL,
  // to complete the endpoint's options with what needs the port (the OAuth mode's own URL).
  std::function<void(HttpOptions& endpoint, std::string_view url)> prepare;
  // Called with one line of text (no line feed) when the stop had to cut requests short.
  std::function<void(std::string_view line)> onNotice;
  // One check of the commerce service for /readyz (see mcp/readiness.h); none: never ready.
  std::function<ReadyCheck(const Context&)> readyCheck;
  // Client addresses besides the local ones that may read /metrics.
  std::vector<std::string> metricsAllowed;
  // One line per request on standard error (mcp/access_log.h), or none.
  AccessLogMode accessLog = AccessLogMode::kRequests;
};

// Serves until SIGINT or SIGTERM, then stops: no new connection or request is taken, idle
// connections are closed, requests being handled get kShutdownGrace to finish before their
// context is cancelled, and the process ends by kShutdownLimit whatever is left. Fails with
// "cannot listen on %s: %s" when the address cannot be bound.
Result<void> ServeHttp(HttpServeOptions opts);

}  // namespace tl::mcp
