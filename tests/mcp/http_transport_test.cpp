// The HTTP endpoint in process: what the clock, the bind address and the session bound
// decide, with a replaceable clock, an HTTP client that answers from memory and a counted
// sandbox key source.
#include "mcp/http_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tl::mcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class MemoryClient final : public http::Client {
 public:
  Result<http::Response> send(const Context&, const http::Request& req) override {
    const std::lock_guard lock(mu);
    for (const auto& [k, v] : req.headers) {
      if (k == "X-API-Key") keys.push_back(v);
    }
    http::Response r;
    r.status = 200;
    r.statusLine = "200 OK";
    r.body = R"({"products":[]})";
    return r;
  }
  std::mutex mu;
  std::vector<std::string> keys;
};

const std::string kInitializePost = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
const std::string kPingPost = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
const std::string kSearch =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search_products","arguments":{}}})";

struct Fixture {
  std::shared_ptr<MemoryClient> client = std::make_shared<MemoryClient>();
  Clock::time_point now = Clock::now();
  int issued = 0;
  bool issueFails = false;

  HttpOptions options(std::string ownKey, bool loopback, size_t maxSessions = kMaxSessions) {
    HttpOptions o;
    o.base.BaseURL = "http://127.0.0.1:9";
    o.base.APIKey = std::move(ownKey);
    o.base.Version = "t";
    o.base.HTTPClient = client;
    o.loopback = loopback;
    o.maxSessions = maxSessions;
    o.now = [this] { return now; };
    o.issueSandboxKey = [this](const Context&) -> Result<std::string> {
      if (issueFails) return fail("issue sandbox key: HTTP 503");
      return "tl_sandbox_" + std::to_string(++issued);
    };
    return o;
  }
};

HttpRequest post(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest r;
  r.method = "POST";
  r.path = "/mcp";
  r.headers = {{"Host", "127.0.0.1:1"}, {"content-type", "application/json; charset=utf-8"}};
  r.headers.insert(r.headers.end(), headers.begin(), headers.end());
  r.body = body;
  return r;
}

std::string sessionOf(const HttpResponse& r) {
  for (const auto& [k, v] : r.headers) {
    if (k == "Mcp-Session-Id") return v;
  }
  return "";
}

TEST(HttpEndpoint, IdleSessionsExpireAndTheBoundEvictsTheLeastRecentlyUsed) {
  Fixture f;
  HttpEndpoint e(f.options("tl_own", true, 2));
  const Context ctx = Context::background();
  const std::string a = sessionOf(e.handle(post(kInitializePost), ctx));
  f.now += 1min;
  const std::string b = sessionOf(e.handle(post(kInitializePost), ctx));
  f.now += 1min;
  EXPECT_EQ(e.handle(post(kPingPost, {{"Mcp-Session-Id", a}}), ctx).status, 200);  // a is now the more recent
  const std::string c = sessionOf(e.handle(post(kInitializePost), ctx));
  EXPECT_EQ(e.sessionCount(), 2u);
  EXPECT_EQ(e.handle(post(kPingPost, {{"Mcp-Session-Id", b}}), ctx).status, 404);
  EXPECT_EQ(e.handle(post(kPingPost, {{"Mcp-Session-Id", a}}), ctx).status, 200);

  // 30 minutes without a request end a session; a request just before keeps it.
  f.now += 29min;
  EXPECT_EQ(e.handle(post(kPingPost, {{"Mcp-Session-Id", c}}), ctx).status, 200);
  f.now += 30min + 1s;
  EXPECT_EQ(e.handle(post(kPingPost, {{"Mcp-Session-Id", c}}), ctx).status, 404);
  EXPECT_EQ(e.handle(post(kPingPost, {{"Mcp-Session-Id", a}}), ctx).status, 404);
  EXPECT_EQ(e.sessionCount(), 0u);
}

TEST(HttpEndpoint, OffLoopbackKeylessSessionsAreSandboxedAndHostIsNotChecked) {
  Fixture f;
  HttpEndpoint e(f.options("tl_own", false));
  const Context ctx = Context::background();
  HttpRequest init = post(kInitializePost);
  init.headers[0].second = "mcp.example.com";
  const HttpResponse r = e.handle(init, ctx);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("READ-ONLY SANDBOX"), std::string::npos);
  const std::string s = sessionOf(r);
  EXPECT_EQ(e.handle(post(kSearch, {{"Mcp-Session-Id", s}}), ctx).status, 200);
  // A bearer key still gives normal mode.
  const std::string k = sessionOf(e.handle(post(kInitializePost, {{"Authorization", "Bearer tl_remote"}}), ctx));
  EXPECT_EQ(e.handle(post(kSearch, {{"Mcp-Session-Id", k}}), ctx).status, 200);
  EXPECT_EQ(f.client->keys, (std::vector<std::string>{"tl_sandbox_1", "tl_remote"}));
}

TEST(HttpEndpoint, SandboxKeyIsSharedThenRenewedAfterItsLifetime) {
  Fixture f;
  HttpEndpoint e(f.options("", true));
  const Context ctx = Context::background();
  f.issueFails = true;
  const HttpResponse failed = e.handle(post(kInitializePost), ctx);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body,
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"no API key for this session and could not issue a )"
            R"(sandbox key: issue sandbox key: HTTP 503"}})");
  EXPECT_EQ(e.sessionCount(), 0u);
  f.issueFails = false;
  const auto startAndSearch = [&] {
    const std::string s = sessionOf(e.handle(post(kInitializePost), ctx));
    EXPECT_EQ(e.handle(post(kSearch, {{"Mcp-Session-Id", s}}), ctx).status, 200);
    return s;
  };
  const std::string a = startAndSearch();
  f.now += 29min;
  EXPECT_EQ(e.handle(post(kSearch, {{"Mcp-Session-Id", a}}), ctx).status, 200);
  f.now += 30min;
  startAndSearch();
  EXPECT_EQ(e.handle(post(kSearch, {{"Mcp-Session-Id", a}}), ctx).status, 200);
  f.now += 2min;
  startAndSearch();
  // A session keeps the key it started with, past the key's lifetime for new sessions.
  EXPECT_EQ(e.handle(post(kSearch, {{"Mcp-Session-Id", a}}), ctx).status, 200);
  EXPECT_EQ(f.issued, 2);
  EXPECT_EQ(f.client->keys, (std::vector<std::string>{"tl_sandbox_1", "tl_sandbox_1", "tl_sandbox_1", "tl_sandbox_1",
                                                      "tl_sandbox_2", "tl_sandbox_1"}));
}

TEST(HttpEndpoint, ProxiedClientsAreRemoteEvenOnLoopback) {
  Fixture f;
  HttpOptions o = f.options("tl_own", true);
  o.base.OperatorTools = true;
  HttpEndpoint e(std::move(o));
  const Context ctx = Context::background();
  const auto tools = [&](std::vector<std::pair<std::string, std::string>> headers) {
    const std::string s = sessionOf(e.handle(post(kInitializePost, headers), ctx));
    const std::string body =
        e.handle(post(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})", {{"Mcp-Session-Id", s}}), ctx).body;
    int n = 0;
    for (size_t at = body.find("inputSchema"); at != std::string::npos; at = body.find("inputSchema", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(tools({}), 22);                                      // local, the server's own key
  EXPECT_EQ(tools({{"Authorization", "Bearer tl_local"}}), 22);  // local, a key of its own
  EXPECT_EQ(tools({{"X-Forwarded-For", "203.0.113.9"}}), 6);     // through a proxy: the sandbox
  EXPECT_EQ(tools({{"Forwarded", "for=203.0.113.9"}, {"Authorization", "Bearer tl_remote"}}), 10);
  EXPECT_EQ(tools({{"x-real-ip", "203.0.113.9"}}), 6);
  EXPECT_EQ(f.issued, 1);
}

TEST(HttpEndpoint, ConcurrentSessionsEachGetTheirOwnAnswers) {
  Fixture f;
  HttpEndpoint e(f.options("tl_own", true));
  const Context ctx = Context::background();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = "tl_k" + std::to_string(t);
      const std::string s = sessionOf(e.handle(post(kInitializePost, {{"Authorization", "Bearer " + key}}), ctx));
      for (int i = 0; i < 20; ++i) {
        const auto list =
            e.handle(post(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})", {{"Mcp-Session-Id", s}}), ctx);
        const auto call = e.handle(post(kSearch, {{"Mcp-Session-Id", s}}), ctx);
        if (list.status == 200 && call.status == 200 &&
            list.body.find("complete_checkout_session") != std::string::npos)
          ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 160);
  EXPECT_EQ(f.client->keys.size(), 160u);
}

TEST(HttpEndpoint, Lanes) {
  Fixture f;
  HttpOptions o = f.options("tl_own", true);
  o.base.OperatorTools = true;
  HttpEndpoint e(std::move(o));
  const auto call = [](const std::string& name) {
    return post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{},"name":")" + name + "\"}}");
  };
  EXPECT_EQ(e.lane(post(kPingPost)), Lane::kInline);
  EXPECT_EQ(e.lane(post(kInitializePost)), Lane::kBlocking);
  EXPECT_EQ(e.lane(call("search_products")), Lane::kBlocking);
  EXPECT_EQ(e.lane(call("get_sales_dashboard")), Lane::kOperator);
  EXPECT_EQ(e.lane(post(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"get_sales_dashboard"}})")),
            Lane::kInline);  // a notification is not carried out
  EXPECT_EQ(e.lane(post("not json")), Lane::kInline);
}

TEST(HttpEndpoint, AddressesAndOrigins) {
  struct Case {
    std::string text;
    std::string host;
    int port;
    bool loopback;
  } good[] = {
      {"0", "127.0.0.1", 0, true},
      {"8080", "127.0.0.1", 8080, true},
      {"localhost:1", "127.0.0.1", 1, true},
      {"127.1.2.3:2", "127.1.2.3", 2, true},
      {"[::1]:3", "::1", 3, true},
      {"0.0.0.0:4", "0.0.0.0", 4, false},
      {"[::]:5", "::", 5, false},
      {"192.0.2.7:65535", "192.0.2.7", 65535, false},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    const auto a = parseListenAddress(c.text);
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->loopback, c.loopback);
  }
  EXPECT_EQ(endpointURL(*parseListenAddress("[::1]:0"), 41), "http://[::1]:41/mcp");
  for (const char* bad : {"", ":80", "host:80", "127.0.0.1:", "1.2.3.4:-1", "::1:80", "[::1]", "12 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseListenAddress(bad));
  }
  const auto origins = parseOrigins(" https://A.example ,,http://b.example:8080");
  ASSERT_TRUE(origins);
  EXPECT_EQ(*origins, (std::vector<std::string>{"https://a.example", "http://b.example:8080"}));
  for (const char* bad : {"https://a.example/path", "a.example", "https://", "https://a.example:port"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseOrigins(bad));
  }
}

}  // namespace
}  // namespace tl::mcp
