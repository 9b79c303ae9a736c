// tradeloom-demo-commerce: a small stand-in for the commerce service, served on loopback, so
// that the MCP server can be tried and tested end to end on a machine without network access.
// It speaks the HTTP contract the bridge relies on; the rules behind it live in commerce_store.
#include <httplib.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "commerce_store.h"

namespace {

using tl::demo::Access;
using tl::demo::errorReply;
using tl::demo::Reply;
using tl::demo::Store;

constexpr const char* kUsage =
    "usage: tradeloom-demo-commerce [--port N] [--api-key KEY] [--verbose]\n"
    "\n"
    "Serves a demo commerce API on 127.0.0.1 until SIGINT or SIGTERM.\n"
    "  --port N       port to listen on; 0 (the default) picks a free one\n"
    "  --api-key KEY  the full API key (checkout allowed); default tl_demo_full_key\n"
    "  --verbose      one line per request on stderr: method, path, status\n"
    "The first line on stdout is \"listening on 127.0.0.1:<port>\".\n";

// Request bodies of this API are small; anything larger is refused with 413.
constexpr size_t kMaxBodyBytes = 64 * 1024;

struct Options {
  int port = 0;
  std::string apiKey = "tl_demo_full_key";
  bool verbose = false;
};

// Returns the options, or none after writing the reason (or the usage) to stderr.
std::optional<Options> parseOptions(int argc, char** argv, bool& helpOnly) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      helpOnly = true;
      return std::nullopt;
    }
    if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--port" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), o.port);
      if (ec != std::errc() || ptr != v.data() + v.size() || o.port < 0 || o.port > 65535) {
        std::fprintf(stderr, "tradeloom-demo-commerce: --port needs a number from 0 to 65535\n");
        return std::nullopt;
      }
    } else if (a == "--api-key" && i + 1 < argc) {
      o.apiKey = argv[++i];
      if (o.apiKey.empty()) {
        std::fprintf(stderr, "tradeloom-demo-commerce: --api-key must not be empty\n");
        return std::nullopt;
      }
    } else {
      std::fprintf(stderr, "tradeloom-demo-commerce: unknown or incomplete argument: %s\n%s", argv[i], kUsage);
      return std::nullopt;
    }
  }
  return o;
}

// The store behind one lock: httplib serves requests on a pool of threads.
class Service {
 public:
  explicit Service(std::string fullKey) : store_(std::move(fullKey)) {}

  template <class F>
  Reply locked(F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f(store_);
  }

 private:
  std::mutex mu_;
  Store store_;
};

void send(httplib::Response& res, const Reply& r) {
  res.status = r.status;
  res.set_content(r.body.dump(), "application/json");
}

std::optional<std::string> param(const httplib::Request& req, const char* key) {
  if (!req.has_param(key)) return std::nullopt;
  return req.get_param_value(key);
}

Reply unauthorized() { return errorReply(401, "unauthorized", "missing or unknown X-API-Key"); }

// Request paths are client text; keep them to one printable line in the log.
std::string printable(std::string_view s) {
  std::string out(s.substr(0, 200));
  for (auto& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

void addRoutes(httplib::Server& svr, Service& svc) {
  using httplib::Request;
  using httplib::Response;

  // A catalogue or order read: any known key, full or sandbox.
  auto read = [&svc](auto fn) {
    return [&svc, fn](const Request& req, Response& res) {
      send(res, svc.locked([&](Store& s) -> Reply {
        if (s.access(req.get_header_value("X-API-Key")) == Access::kNone) return unauthorized();
        return fn(s, req);
      }));
    };
  };
  // A checkout step: needs a live checkout token, which it uses up.
  auto checkout = [&svc](auto fn) {
    return [&svc, fn](const Request& req, Response& res) {
      send(res, svc.locked([&](Store& s) -> Reply {
        if (!s.redeemCheckoutToken(req.get_header_value("X-Checkout-Token"))) {
          return errorReply(401, "invalid_checkout_token", "missing, unknown, used or expired X-Checkout-Token");
        }
        return fn(s, req);
      }));
    };
  };

  svr.Post("/bootstrap/sandbox-key", [&svc](const Request&, Response& res) {
    send(res, svc.locked([](Store& s) { return s.issueSandboxKey(); }));
  });

  svr.Get("/v1/products",
          read([](Store& s, const Request& req) { return s.listProducts(param(req, "query"), param(req, "limit")); }));
  svr.Get(R"(/v1/products/([^/]+))",
          read([](Store& s, const Request& req) { return s.product(req.matches[1].str()); }));
  svr.Get("/v1/prices",
          read([](Store& s, const Request& req) { return s.listPrices(param(req, "sku"), param(req, "limit")); }));
  svr.Get("/v1/inventory",
          read([](Store& s, const Request& req) { return s.listInventory(param(req, "sku"), param(req, "limit")); }));
  svr.Get("/v1/orders", read([](Store& s, const Request& req) { return s.listOrders(param(req, "limit")); }));
  svr.Get(R"(/v1/orders/([^/]+)/trace)",
          read([](Store& s, const Request& req) { return s.orderTrace(req.matches[1].str()); }));

  svr.Post("/v1/account/checkout-access-tokens", [&svc](const Request& req, Response& res) {
    send(res, svc.locked([&](Store& s) -> Reply {
      switch (s.access(req.get_header_value("X-API-Key"))) {
        case Access::kNone:
          return unauthorized();
        case Access::kReadOnly:
          return errorReply(403, "forbidden", "sandbox keys are read-only; checkout needs a full API key");
        case Access::kFull:
          break;
      }
      return s.issueCheckoutToken(req.body);
    }));
  });

  svr.Post("/ucp/public/checkout/sessions",
           checkout([](Store& s, const Request& req) { return s.createSession(req.body); }));
  svr.Put(R"(/ucp/public/checkout/sessions/([^/]+))",
          checkout([](Store& s, const Request& req) { return s.updateSession(req.matches[1].str(), req.body); }));
  svr.Post(R"(/ucp/public/checkout/sessions/([^/]+)/payment-intent)", checkout([](Store& s, const Request& req) {
             return s.createPaymentIntent(req.matches[1].str(), req.body);
           }));
  svr.Post(R"(/ucp/public/checkout/sessions/([^/]+)/complete)",
           checkout([](Store& s, const Request& req) { return s.completeSession(req.matches[1].str(), req.body); }));

  // Unknown routes, oversized bodies and the like get a JSON error document too.
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const Request& req, Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    const Reply r =
        res.status == 404
            ? errorReply(404, "not_found", "no such endpoint: " + req.method + " " + printable(req.path))
            : errorReply(res.status, "http_error", "request refused with HTTP " + std::to_string(res.status));
    send(res, r);
    return httplib::Server::HandlerResponse::Handled;
  }));
  svr.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    send(res, errorReply(500, "internal", "internal error"));
  });
}

}  // namespace

int main(int argc, char** argv) {
  bool helpOnly = false;
  const auto opts = parseOptions(argc, argv, helpOnly);
  if (helpOnly) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!opts) return 2;

  // SIGINT and SIGTERM are taken by one thread with sigwait, never by a handler, so that
  // stopping the server runs as ordinary code. Block them before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the server

  Service svc(opts->apiKey);
  httplib::Server svr;
  svr.set_payload_max_length(kMaxBodyBytes);
  // Short idle keep-alive, so that a stop is not held up by a client's idle connection.
  svr.set_keep_alive_timeout(2);
  svr.set_keep_alive_max_count(1000);
  // httplib writes headers and body separately; without this, Nagle's algorithm holds the
  // body back until the client's delayed ACK, some 40 ms per request.
  svr.set_tcp_nodelay(true);
  addRoutes(svr, svc);
  if (opts->verbose) {
    // Method, path and status only: keys and tokens travel in headers and are never logged.
    svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), printable(req.path).c_str(), res.status);
    });
  }

  int port = opts->port;
  if (port == 0) {
    port = svr.bind_to_any_port("127.0.0.1");
  } else if (!svr.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "tradeloom-demo-commerce: cannot listen on 127.0.0.1:%d\n", opts->port);
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);

  std::atomic<bool> signalled = false;
  std::atomic<bool> loopEnded = false;
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    signalled = true;
    // A signal that arrives before the loop runs would find nothing to stop: wait for it.
    while (!loopEnded && !svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    svr.stop();
  });
  const bool served = svr.listen_after_bind();
  loopEnded = true;
  // When the loop ended by itself, wake the stopper with a signal only it can take.
  if (!signalled) pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return served ? 0 : 1;
}
