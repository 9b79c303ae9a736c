// What the fuzz targets share: a server whose HTTP client and operator runners answer from
// memory, so that a run touches neither the network nor a database, and a check that stops
// the run loudly when a property does not hold.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "mcp/server.h"

namespace tl::fuzz {

// Aborts with a message; libFuzzer saves the input that got here as a crash.
[[noreturn]] inline void broken(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "property broken: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = "") {
  if (!ok) broken(what, detail);
}

// An HTTP client that records every request and answers each with `body` and status 200
// (a checkout access token request gets a token).
class MemoryClient final : public http::Client {
 public:
  Result<http::Response> send(const Context&, const http::Request& req) override {
    sent.push_back(req);
    http::Response r;
    r.status = 200;
    r.statusLine = "200 OK";
    r.body = req.url.ends_with("/v1/account/checkout-access-tokens") ? R"({"token":"tok_fuzz"})" : body;
    return r;
  }
  std::string body = R"({"items":[],"ok":true})";
  std::vector<http::Request> sent;
};

inline constexpr std::string_view kBaseURL = "http://127.0.0.1:9/api";

// A server in the given modes with the memory client and runners that return a fixed report.
inline mcp::Server memoryServer(std::shared_ptr<MemoryClient> client, bool operatorTools, bool sandbox) {
  mcp::Config cfg;
  cfg.BaseURL = std::string(kBaseURL);
  cfg.APIKey = "tl_fuzz_key";
  cfg.Version = "fuzz";
  cfg.OperatorTools = operatorTools;
  cfg.Sandbox = sandbox;
  cfg.HTTPClient = std::move(client);
  const mcp::Runner fixed = [](const Context&) -> Result<json::Value> {
    return json::Value{{"report", {{"ok", true}, {"text", "<&>"}}}};
  };
  for (auto field : {&mcp::Config::SalesDashboardRunner, &mcp::Config::SalesBriefingRunner,
                     &mcp::Config::SalesPacketRunner, &mcp::Config::ReleaseRiskRunner,
                     &mcp::Config::SalesScriptsRunner, &mcp::Config::SalesFollowupsRunner,
                     &mcp::Config::SalesHandoffRunner, &mcp::Config::SalesAccelerationRunner,
                     &mcp::Config::SalesOutcomeGuideRunner, &mcp::Config::SalesCallDayChecklistRunner,
                     &mcp::Config::CallsCleanupPlanRunner, &mcp::Config::OperatorSnapshotRunner}) {
    cfg.*field = fixed;
  }
  auto server = mcp::New(std::move(cfg));
  if (!server) broken("building the server", server.error().text);
  return std::move(*server);
}

// Checks one protocol reply: a compact JSON object with "jsonrpc":"2.0" and exactly one of
// "result" and "error", and none of the characters the writer escapes.
inline void checkReply(std::string_view reply) {
  check(!reply.empty() && reply.front() == '{', "reply is an object", reply);
  check(reply.find_first_of("<>&\n") == std::string_view::npos, "reply carries no unescaped <, >, & or line feed",
        reply);
  auto v = json::parse(reply);
  check(v.has_value(), "reply is valid JSON", reply);
  check(v->is_object() && v->value("jsonrpc", "") == "2.0", "reply says jsonrpc 2.0", reply);
  check(v->contains("result") != v->contains("error"), "reply holds a result or an error", reply);
}

}  // namespace tl::fuzz
