// An HTTP client for many threads: the libcurl client serves one request at a time, so the
// HTTP transport, whose sessions call the commerce API concurrently, lends each request a
// client of its own from a pool.
#pragma once

#include <functional>
#include <memory>

#include "base/http.h"

namespace tl::http {

// A client that is safe to use from several threads at once. Each send borrows an idle
// client (a new one from `make` when none is idle) and gives it back afterwards, so its
// open connections are reused by later requests; at most `maxIdle` idle clients are kept,
// the others are closed when their request ends.
std::shared_ptr<Client> newPooledClient(std::function<std::shared_ptr<Client>()> make, size_t maxIdle = 16);

}  // namespace tl::http
