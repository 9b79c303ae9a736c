// Whether the commerce service answers: the readiness probe of the HTTP transport asks it with
// one cheap read that needs no key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http.h"

namespace tl::commerce {

struct Reachability {
  bool answered = false;
  // Why not, for whoever probes the server: names no address ("the commerce service is
  // unreachable", "the commerce service answered HTTP 503").
  std::string reason;
  // The client's own account of a failed exchange, for the server's log (may name the address).
  std::string detail;
};

// GET <base>/v1/products?limit=1 without a key, within what `ctx` allows: any reply below 500
// (a refusal of the missing key included) shows that the service answers; a server error, a
// reply that is not HTTP, or no reply shows that it does not.
Reachability CheckReachable(const Context& ctx, std::string_view baseURL, const std::shared_ptr<http::Client>& client);

}  // namespace tl::commerce
