// tradeloom-mcp --http driven over raw HTTP/1.1 on loopback: the transport's edges (sessions,
// refusals, bounds, a stalled client, the stop), against a loopback stand-in for the commerce API.
#include "support/http_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "support/binaries.h"
#include "support/fake_http.h"
#include "support/oauth_flow.h"
#include "support/process.h"

namespace tl {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::RawConnection;
using test::rawPost;
using test::rawRequest;
using test::RawResponse;
using test::ServerProcess;

using test::kServer;
const std::string kInitializeBody =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"raw","version":"1"}}})";
const std::string kPingBody = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
const std::string kToolsList = R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// What the commerce API's sandbox-key bootstrap does.
enum class Bootstrap { kIssues, kRefuses, kHangsThenRefuses };

// The commerce API as the tools call it: a sandbox key for the bootstrap, products for a
// search; a search for "slow" (and a hanging bootstrap) waits until the test lets it go.
class Commerce {
 public:
  explicit Commerce(Bootstrap bootstrap = Bootstrap::kIssues)
      : server_([this, bootstrap](const test::SeenRequest& req, httplib::Response& res) {
          if (req.target == "/bootstrap/sandbox-key") {
            if (bootstrap == Bootstrap::kHangsThenRefuses) hold();
            if (bootstrap == Bootstrap::kIssues) {
              res.set_content(R"({"api_key":"tl_sandbox_issued"})", "application/json");
            } else {
              res.status = 503;
            }
            return;
          }
          if (req.target.find("query=slow") != std::string::npos) hold();
          res.set_content(R"({"products":[{"id":"p1"}]})", "application/json");
        }) {}
  ~Commerce() { release(); }

  std::string url() const { return server_.url(); }
  std::vector<test::SeenRequest> requests() const { return server_.requests(); }
  // Waits until a held request arrived.
  void waitForSlowCall() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return waiting_; });
  }
  void release() {
    const std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void hold() {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool released_ = false;
  FakeServer server_;
};

std::vector<std::string> serverEnv(const Commerce& c, const std::string& key) {
  std::vector<std::string> env{"TRADELOOM_BASE_URL=" + c.url(), "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"};
  if (!key.empty()) env.push_back("TRADELOOM_API_KEY=" + key);
  return env;
}

RawResponse roundTrip(int port, const std::string& request) {
  RawConnection c(port);
  EXPECT_TRUE(c.connected());
  EXPECT_TRUE(c.send(request));
  return c.read();
}

// Starts a session; returns its id.
std::string initialize(int port, const std::vector<std::string>& headers = {}) {
  const RawResponse r = roundTrip(port, rawPost(port, kInitializeBody, headers));
  EXPECT_EQ(r.status, 200) << r.body;
  return r.header("mcp-session-id");
}

std::string toolCall(const std::string& name, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" + args +
         "}}";
}

// The access log's lines of a server's standard error, each parsed as the JSON object it must be.
std::vector<nlohmann::json> accessLog(const std::string& err) {
  std::vector<nlohmann::json> out;
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);) {
    if (!l.starts_with("{")) continue;
    auto doc = nlohmann::json::parse(l, nullptr, false);
    EXPECT_TRUE(doc.is_object() && doc.contains("time") && doc.contains("status")) << l;
    out.push_back(std::move(doc));
  }
  return out;
}

// Standard error without the access log.
std::string withoutAccessLog(const std::string& err) {
  std::string out;
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);) {
    if (!l.starts_with("{\"time\":")) out += l + "\n";
  }
  return out;
}

int toolCount(const std::string& body) {
  int n = 0;
  for (size_t at = body.find("\"inputSchema\""); at != std::string::npos; at = body.find("\"inputSchema\"", at + 1))
    ++n;
  return n;
}

TEST(HttpServer, RepliesAreTheStdioReplies) {
  Commerce commerce;
  const std::vector<std::string> messages = {
      kInitializeBody,
      kPingBody,
      kToolsList,
      toolCall("search_products", R"({"query":"wool"})"),
      toolCall("get_product", "{}"),
      toolCall("get_sales_dashboard", "{}"),
      R"({"jsonrpc":"2.0","id":null,"method":"Ping"})",
      R"({"jsonrpc":"2.0","id":{"a":"<&>"},"method":"tools/call"})",
  };
  std::string input;
  for (const auto& m : messages) input += m + "\n";
  const auto stdio = test::runProcess(kServer, {}, serverEnv(commerce, "tl_key"), input);
  ASSERT_EQ(stdio.exitCode, 0) << stdio.err;
  std::vector<std::string> lines;
  std::istringstream in(stdio.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), messages.size());

  ServerProcess server(kServer, {"--http", "127.0.0.1:0"}, serverEnv(commerce, "tl_key"));
  ASSERT_TRUE(server.listening()) << server.err();
  EXPECT_TRUE(std::regex_match(server.url(), std::regex(R"(http://127\.0\.0\.1:[0-9]+/mcp)"))) << server.url();
  RawConnection c(server.port());  // one keep-alive connection for the whole session
  ASSERT_TRUE(c.send(rawPost(server.port(), messages[0])));
  const RawResponse init = c.read();
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.header("content-type"), "application/json");
  EXPECT_EQ(init.body, lines[0]);
  const std::string session = init.header("mcp-session-id");
  EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{32}"))) << session;
  for (size_t i = 1; i < messages.size(); ++i) {
    SCOPED_TRACE(messages[i]);
    ASSERT_TRUE(c.send(
        rawPost(server.port(), messages[i], {"Mcp-Session-Id: " + session, "MCP-Protocol-Version: 2025-06-18"})));
    const RawResponse r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, lines[i]);
  }
  // A body the dispatcher cannot decode gets the stdio parse error, with status 400: one that
  // is not an object, and one whose first "method" is not a string though a later one is.
  for (const std::string& body : {std::string("[1]"), std::string(R"({"jsonrpc":"2.0","id":1,"method":1,"method":"ping"})")}) {
    SCOPED_TRACE(body);
    const RawResponse bad = roundTrip(server.port(), rawPost(server.port(), body, {"Mcp-Session-Id: " + session}));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC payload"}})");
  }
  EXPECT_EQ(server.stop(SIGTERM), 0);
  EXPECT_EQ(withoutAccessLog(server.err()), "tradeloom-mcp: listening on " + server.url() + "\n");
  // One line a request, the session's under one tag.
  const auto log = accessLog(server.err());
  ASSERT_EQ(log.size(), messages.size() + 2);
  for (const auto& line : log) EXPECT_EQ(line["session"], log[0]["session"]);
}

TEST(HttpServer, SessionsAndMethods) {
  Commerce commerce;
  ServerProcess server(kServer, {"--http=0"}, serverEnv(commerce, "tl_key"));
  ASSERT_TRUE(server.listening()) << server.err();
  const int port = server.port();
  const std::string session = initialize(port);
  const std::string sid = "Mcp-Session-Id: " + session;
  const std::string err = R"({"jsonrpc":"2.0","error":{"code":-32000,"message":")";
  struct Case {
    std::string what;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"no session", rawPost(port, kPingBody), 400, err + R"(Mcp-Session-Id header is required"}})"},
      {"unknown session", rawPost(port, kPingBody, {"Mcp-Session-Id: 0123"}), 404,
       err + R"(unknown or ended session"}})"},
      {"a notification", rawPost(port, kInitialized, {sid}), 202, ""},
      {"a response", rawPost(port, R"({"jsonrpc":"2.0","id":5,"result":{}})", {sid}), 202, ""},
      {"a notification without a session", rawPost(port, kInitialized), 400,
       err + R"(Mcp-Session-Id header is required"}})"},
      {"GET", rawRequest("GET", port, {sid, "Accept: text/event-stream"}, ""), 405,
       err + R"(method not allowed: the MCP endpoint takes POST and DELETE"}})"},
      {"PUT", rawRequest("PUT", port, {sid}, kPingBody), 405,
       err + R"(method not allowed: the MCP endpoint takes POST and DELETE"}})"},
      {"another path", "POST /other HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 404,
       err + R"(not found: the MCP endpoint is /mcp"}})"},
      {"text/plain", rawRequest("POST", port, {"Content-Type: text/plain", sid}, kPingBody), 415,
       err + R"(Content-Type must be application/json"}})"},
      {"an unsupported protocol version", rawPost(port, kPingBody, {sid, "MCP-Protocol-Version: 2099-01-01"}), 400,
       err + R"x(unsupported MCP-Protocol-Version (supported: 2025-06-18, 2025-03-26)"}})x"},
      {"the assumed protocol version", rawPost(port, kPingBody, {sid, "MCP-Protocol-Version: 2025-03-26"}), 200,
       R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {"initialize again in the session", rawPost(port, kInitializeBody, {sid}), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RawResponse r = roundTrip(port, c.request);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200 || !c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  const RawResponse get = roundTrip(port, rawRequest("GET", port, {sid}, ""));
  EXPECT_EQ(get.header("allow"), "POST, DELETE");

  // DELETE ends the session; it is unknown afterwards.
  EXPECT_EQ(roundTrip(port, rawRequest("DELETE", port, {sid}, "")).status, 204);
  EXPECT_EQ(roundTrip(port, rawPost(port, kPingBody, {sid})).status, 404);
  EXPECT_EQ(roundTrip(port, rawRequest("DELETE", port, {sid}, "")).status, 404);
  EXPECT_EQ(roundTrip(port, rawRequest("DELETE", port, {}, "")).status, 400);
  EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(HttpServer, OriginAndHostRefusals) {
  Commerce commerce;
  ServerProcess server(kServer, {"--http", "localhost:0"}, serverEnv(commerce, "tl_key"));
  ASSERT_TRUE(server.listening()) << server.err();
  const int port = server.port();
  const auto withHost = [&](const std::string& host, const std::vector<std::string>& headers) {
    std::string r = "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\n";
    for (const auto& h : headers) r += h + "\r\n";
    return r + "Content-Length: " + std::to_string(kInitializeBody.size()) + "\r\n\r\n" + kInitializeBody;
  };
  const std::string p = std::to_string(port);
  struct Case {
    std::string host;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"127.0.0.1:" + p, {}, 200},
      {"localhost:" + p, {"Origin: http://localhost:6274"}, 200},
      {"[::1]:" + p, {"Origin: https://127.0.0.1"}, 200},
      {"127.0.0.1:" + p, {"Origin: http://evil.example"}, 403},
      {"127.0.0.1:" + p, {"Origin: null"}, 403},
      {"127.0.0.1:" + p, {"Origin: http://localhost.evil.example"}, 403},
      {"127.0.0.1:" + p, {"Origin: http://localhost:1", "Origin: http://evil.example"}, 403},
      {"evil.example:" + p, {}, 403},
      {"evil.example", {"Origin: http://evil.example"}, 403},
      {"127.0.0.1.evil.example", {}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.headers.empty() ? "" : " " + c.headers[0]));
    const RawResponse r = roundTrip(port, withHost(c.host, c.headers));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_TRUE(r.header("mcp-session-id").empty());
    }
  }
  EXPECT_EQ(server.stop(SIGTERM), 0);

  // An origin named in TRADELOOM_MCP_ALLOWED_ORIGINS is let in, in any letter case.
  auto env = serverEnv(commerce, "tl_key");
  env.push_back("TRADELOOM_MCP_ALLOWED_ORIGINS=https://Agent.Example, https://other.example:8443");
  ServerProcess allowing(kServer, {"--http", "0"}, env);
  ASSERT_TRUE(allowing.listening()) << allowing.err();
  const int q = allowing.port();
  EXPECT_EQ(roundTrip(q, rawPost(q, kInitializeBody, {"Origin: https://agent.example"})).status, 200);
  EXPECT_EQ(roundTrip(q, rawPost(q, kInitializeBody, {"Origin: https://other.example:8443"})).status, 200);
  EXPECT_EQ(roundTrip(q, rawPost(q, kInitializeBody, {"Origin: https://other.example"})).status, 403);
  EXPECT_EQ(allowing.stop(SIGTERM), 0);
}

TEST(HttpServer, KeysChooseTheMode) {
  Commerce commerce;
  const std::string search = toolCall("search_products", "{}");
  {
    ServerProcess server(kServer, {"--http", "0"}, serverEnv(commerce, "tl_own"));
    ASSERT_TRUE(server.listening()) << server.err();
    const int port = server.port();
    // A bearer key: normal mode with that key.
    const std::string bearer = initialize(port, {"Authorization: Bearer tl_client"});
    const RawResponse list =
        roundTrip(port, rawPost(port, kToolsList, {"Mcp-Session-Id: " + bearer, "Authorization: Bearer tl_client"}));
    EXPECT_EQ(toolCount(list.body), 10);
    // The session id alone is no credential: without the key, nothing runs.
    for (const auto& request : {rawPost(port, search, {"Mcp-Session-Id: " + bearer}),
                                rawRequest("DELETE", port, {"Mcp-Session-Id: " + bearer}, "")}) {
      const RawResponse bare = roundTrip(port, request);
      EXPECT_EQ(bare.status, 401);
      EXPECT_EQ(bare.header("www-authenticate"), "Bearer");
      EXPECT_EQ(bare.body,
                R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"this session was started with a key: every )"
                R"(request must carry it"}})");
    }
    EXPECT_EQ(
        roundTrip(port, rawPost(port, search, {"Mcp-Session-Id: " + bearer, "Authorization: bearer tl_client"})).status,
        200);
    const RawResponse another =
        roundTrip(port, rawPost(port, search, {"Mcp-Session-Id: " + bearer, "Authorization: Bearer tl_other"}));
    EXPECT_EQ(another.status, 403);
    EXPECT_EQ(another.body,
              R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"this session was started with another key"}})");
    // No key on loopback: the server's own.
    const std::string own = initialize(port);
    EXPECT_EQ(roundTrip(port, rawPost(port, search, {"Mcp-Session-Id: " + own})).status, 200);
    // ... and a key-less session cannot take one up later.
    EXPECT_EQ(roundTrip(port, rawPost(port, search, {"Mcp-Session-Id: " + own, "Authorization: Bearer tl_own"})).status,
              403);
    const RawResponse basic = roundTrip(port, rawPost(port, kInitializeBody, {"Authorization: Basic dXNlcjpwdw=="}));
    EXPECT_EQ(basic.status, 401);
    EXPECT_EQ(basic.header("www-authenticate"), "Bearer");
    EXPECT_EQ(roundTrip(port, rawPost(port, kInitializeBody, {"Authorization: Bearer   "})).status, 401);
    EXPECT_EQ(server.stop(SIGTERM), 0);
    std::vector<std::string> keys;
    for (const auto& r : commerce.requests()) keys.push_back(r.header("X-API-Key"));
    EXPECT_EQ(keys, (std::vector<std::string>{"tl_client", "tl_own"}));
    EXPECT_EQ(server.err().find("tl_client"), std::string::npos);
  }
  {
    // No key anywhere: sandbox sessions, one sandbox key issued for both.
    ServerProcess server(kServer, {"--http", "0"}, serverEnv(commerce, ""));
    ASSERT_TRUE(server.listening()) << server.err();
    const int port = server.port();
    const RawResponse init = roundTrip(port, rawPost(port, kInitializeBody));
    EXPECT_NE(init.body.find("READ-ONLY SANDBOX"), std::string::npos) << init.body;
    const std::string a = init.header("mcp-session-id");
    const std::string b = initialize(port);
    EXPECT_NE(a, b);
    EXPECT_EQ(toolCount(roundTrip(port, rawPost(port, kToolsList, {"Mcp-Session-Id: " + a})).body), 6);
    EXPECT_EQ(roundTrip(port, rawPost(port, search, {"Mcp-Session-Id: " + b})).status, 200);
    EXPECT_EQ(server.stop(SIGTERM), 0);
    const auto seen = commerce.requests();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2].target, "/bootstrap/sandbox-key");
    EXPECT_EQ(seen.back().header("X-API-Key"), "tl_sandbox_issued");
    EXPECT_EQ(withoutAccessLog(server.err()), "tradeloom-mcp: listening on " + server.url() + "\n");
  }
}

TEST(HttpServer, OversizedBodiesAre413) {
  Commerce commerce;
  ServerProcess server(kServer, {"--http", "0"}, serverEnv(commerce, "tl_key"));
  ASSERT_TRUE(server.listening()) << server.err();
  const int port = server.port();
  const std::string session = initialize(port);
  const std::string tooLarge =
      R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"request body exceeds 1048576 bytes"}})";
  {
    // Declared: refused from the header alone, before any of the body is sent.
    RawConnection c(port);
    ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nMcp-Session-Id: " +
                       session + "\r\nContent-Length: 1048577\r\n\r\n"));
    const RawResponse r = c.read();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, tooLarge);
    EXPECT_TRUE(c.waitClosed(30s));
  }
  {
    // Chunked, with no length declared: counted as it arrives.
    RawConnection c(port);
    std::string req =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nMcp-Session-Id: " + session +
        "\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(64 * 1024, ' ');
    for (int i = 0; i < 17; ++i) req += "10000\r\n" + chunk + "\r\n";
    req += "0\r\n\r\n";
    ASSERT_TRUE(c.send(req));
    const RawResponse r = c.read();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, tooLarge);
  }
  {
    // A chunked body within the bound is read whole.
    RawConnection c(port);
    const std::string body = kPingBody;
    std::ostringstream hex;
    hex << std::hex << body.size();
    ASSERT_TRUE(
        c.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nMcp-Session-Id: " + session +
               "\r\nTransfer-Encoding: chunked\r\n\r\n" + hex.str() + "\r\n" + body + "\r\n0\r\n\r\n"));
    EXPECT_EQ(c.read().body, R"({"jsonrpc":"2.0","id":2,"result":{}})");
  }
  // The header block's bound holds however its bytes arrive: here each block in one piece,
  // as one long field or as many short ones.
  for (const size_t size : {size_t{15000}, size_t{16500}, size_t{20000}, size_t{24576}, size_t{30720}, size_t{40000}}) {
    std::string many;
    for (size_t i = 0; many.size() < size; ++i) many += "X-F" + std::to_string(i) + ": " + std::string(90, 'a') + "\r\n";
    for (const std::string& fields : {"X-Long: " + std::string(size, 'a') + "\r\n", many}) {
      SCOPED_TRACE(std::to_string(size) + (fields == many ? " in many fields" : " in one field"));
      RawConnection c(port);
      ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n"));
      // Within the bound, the request is read (and refused for its missing Content-Type).
      EXPECT_EQ(c.read().status, size < 16000 ? 415 : 431);
    }
  }
  EXPECT_EQ(roundTrip(port, rawPost(port, kPingBody, {"Mcp-Session-Id: " + session})).status, 200);
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(HttpServer, StalledClientIsCutWhileOthersAreServed) {
  Commerce commerce;
  ServerProcess server(kServer, {"--http", "0"}, serverEnv(commerce, "tl_key"));
  ASSERT_TRUE(server.listening()) << server.err();
  const int port = server.port();
  RawConnection stalled(port);
  ASSERT_TRUE(stalled.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\""));
  const std::string session = initialize(port);
  EXPECT_EQ(roundTrip(port, rawPost(port, kPingBody, {"Mcp-Session-Id: " + session})).status, 200);
  // The request must arrive whole within 10 s of its first byte.
  EXPECT_TRUE(stalled.waitClosed(40s));
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(HttpServer, SlowCallDelaysNoOtherSessionAndTheStopLetsItFinish) {
  Commerce commerce;
  ServerProcess server(kServer, {"--http", "0"}, serverEnv(commerce, "tl_key"));
  ASSERT_TRUE(server.listening()) << server.err();
  const int port = server.port();
  const std::string slowSession = initialize(port);
  const std::string other = initialize(port);

  RawConnection slow(port);
  ASSERT_TRUE(
      slow.send(rawPost(port, toolCall("search_products", R"({"query":"slow"})"), {"Mcp-Session-Id: " + slowSession})));
  commerce.waitForSlowCall();
  // The commerce call is held; the other session's ping is answered meanwhile.
  RawConnection idle(port);
  ASSERT_TRUE(idle.send(rawPost(port, kPingBody, {"Mcp-Session-Id: " + other})));
  EXPECT_EQ(idle.read().body, R"({"jsonrpc":"2.0","id":2,"result":{}})");

  // The stop closes the idle keep-alive connection, takes no new connection, and lets the
  // call in flight finish (or, past its grace, end as a cancelled call).
  server.signal(SIGTERM);
  EXPECT_TRUE(idle.waitClosed(20s));
  RawConnection late(port);
  EXPECT_TRUE(!late.connected() || late.waitClosed(20s));
  commerce.release();
  const RawResponse r = slow.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.find(R"(\"products\")") != std::string::npos ||
              r.body.find("context canceled") != std::string::npos)
      << r.body;
  EXPECT_EQ(server.wait(20s), 0);
}

// A POST that declares a body of `length` bytes and sends none of it yet.
std::string declared(const std::string& host, const std::vector<std::string>& headers, size_t length) {
  std::string r = "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  return r + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(HttpServer, HeaderChecksComeBeforeTheBody) {
  Commerce commerce;
  ServerProcess server(kServer, {"--http", "0"}, serverEnv(commerce, "tl_key"));
  ASSERT_TRUE(server.listening()) << server.err();
  const int port = server.port();
  const std::string keyed = initialize(port, {"Authorization: Bearer tl_client"});
  const std::string local = "127.0.0.1:" + std::to_string(port);
  // Each declares 1 MiB and sends none of it: the refusal comes from the header block alone,
  // and the connection closes, since the body would follow.
  struct Case {
    std::string what;
    std::string request;
    int status;
  } cases[] = {
      {"a foreign Host", declared("evil.example", {}, 1 << 20), 403},
      {"a foreign Origin", declared(local, {"Origin: http://evil.example"}, 1 << 20), 403},
      {"an unknown session", declared(local, {"Mcp-Session-Id: 00"}, 1 << 20), 404},
      {"a keyed session without its key", declared(local, {"Mcp-Session-Id: " + keyed}, 1 << 20), 401},
      {"a zero weight for JSON", declared(local, {"Accept: application/json;q=0"}, 1 << 20), 406},
      {"a zero weight for everything", declared(local, {"Accept: */*;q=0"}, 1 << 20), 406},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(port);
    ASSERT_TRUE(conn.send(c.request));
    EXPECT_EQ(conn.read().status, c.status);
    EXPECT_TRUE(conn.waitClosed(30s));
  }
  // With no body to come, a refused request leaves the connection open for the next.
  RawConnection conn(port);
  ASSERT_TRUE(conn.send(rawRequest("DELETE", port, {"Mcp-Session-Id: 00"}, "")));
  EXPECT_EQ(conn.read().status, 404);
  ASSERT_TRUE(conn.send(rawPost(port, kPingBody, {"Mcp-Session-Id: " + keyed, "Authorization: Bearer tl_client"})));
  EXPECT_EQ(conn.read().body, R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(server.stop(SIGTERM), 0);
  EXPECT_TRUE(commerce.requests().empty());
}

TEST(HttpServer, ExpectContinueHeadAndEmptyLines) {
  Commerce commerce;
  ServerProcess server(kServer, {"--http", "0"}, serverEnv(commerce, "tl_key"));
  ASSERT_TRUE(server.listening()) << server.err();
  const int port = server.port();
  const std::string sid = "Mcp-Session-Id: " + initialize(port);
  const std::string local = "127.0.0.1:" + std::to_string(port);
  const std::string pong = R"({"jsonrpc":"2.0","id":2,"result":{}})";
  {
    // A client that waits to be told to send its body is told at once ...
    RawConnection c(port);
    ASSERT_TRUE(c.send(declared(local, {sid, "Expect: 100-continue"}, kPingBody.size())));
    EXPECT_EQ(c.read(30s, false).status, 100);
    ASSERT_TRUE(c.send(kPingBody));
    EXPECT_EQ(c.read().body, pong);
    // ... and one that is refused gets the refusal instead.
    ASSERT_TRUE(c.send(declared(local, {"Mcp-Session-Id: 00", "Expect: 100-continue"}, kPingBody.size())));
    EXPECT_EQ(c.read().status, 404);
  }
  {
    // A reply to HEAD has no content: the next reply on the connection is read intact.
    RawConnection c(port);
    ASSERT_TRUE(c.send("HEAD /mcp HTTP/1.1\r\nHost: " + local + "\r\n\r\n" + rawPost(port, kPingBody, {sid})));
    const RawResponse head = c.read(30s, false);
    EXPECT_EQ(head.status, 405);
    EXPECT_EQ(head.header("allow"), "POST, DELETE");
    const RawResponse next = c.read();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, pong);
  }
  {
    // Empty lines between pipelined requests are skipped.
    RawConnection c(port);
    const std::string ping = rawPost(port, kPingBody, {sid});
    ASSERT_TRUE(c.send(ping + "\r\n" + ping + "\r\n\r\n" + ping));
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(c.read().body, pong);
    }
  }
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(HttpServer, TransferCodingsOtherThanChunkedAreRefusedAndClose) {
  Commerce commerce;
  ServerProcess server(kServer, {"--http", "0"}, serverEnv(commerce, "tl_key"));
  ASSERT_TRUE(server.listening()) << server.err();
  const int port = server.port();
  const std::string session = initialize(port);
  // What follows the header block is a whole request of its own; read as the next request,
  // it would start a session.
  const std::string smuggled = rawPost(port, kInitializeBody);
  const std::string err = R"({"jsonrpc":"2.0","error":{"code":-32000,"message":")";
  struct Case {
    std::string version;
    std::string codings;
    int status;
    std::string body;
  } cases[] = {
      {"HTTP/1.1", "gzip", 400, err + R"(Transfer-Encoding must end with chunked"}})"},
      {"HTTP/1.1", "chunked, gzip", 400, err + R"(Transfer-Encoding must end with chunked"}})"},
      {"HTTP/1.1", "identity", 400, err + R"(Transfer-Encoding must end with chunked"}})"},
      {"HTTP/1.1", "gzip, chunked", 501, err + R"(only the chunked transfer coding is supported"}})"},
      {"HTTP/1.0", "chunked", 400, err + R"(Transfer-Encoding is not allowed in HTTP/1.0"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.codings);
    RawConnection conn(port);
    ASSERT_TRUE(conn.send("POST /mcp " + c.version + "\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                          "Mcp-Session-Id: " + session + "\r\nTransfer-Encoding: " + c.codings + "\r\n\r\n" +
                          smuggled));
    const RawResponse r = conn.read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.version == "HTTP/1.1") {
      EXPECT_EQ(r.header("connection"), "close");
    }
    EXPECT_EQ(conn.read().status, 0);  // closed: nothing more was answered
  }
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(HttpServer, SharesOfOneAddress) {
  Commerce commerce;
  ServerProcess server(kServer, {"--http", "0"}, serverEnv(commerce, "tl_key"));
  ASSERT_TRUE(server.listening()) << server.err();
  const int port = server.port();
  const std::string keyed = initialize(port, {"Authorization: Bearer tl_client"});
  const auto startFrom = [&](RawConnection& c) {
    EXPECT_TRUE(c.send(rawPost(port, kInitializeBody)));
    const RawResponse r = c.read();
    EXPECT_EQ(r.status, 200);
    return r.header("mcp-session-id");
  };
  RawConnection neighbourConn(port, "127.0.0.7");
  const std::string neighbour = startFrom(neighbourConn);
  // More key-less sessions from one address than the whole table holds: each is started, the
  // address ending its own oldest, never the keyed session or another address's.
  RawConnection flood(port);
  std::vector<std::string> flooded;
  for (int i = 0; i < 1100; ++i) flooded.push_back(startFrom(flood));
  const auto status = [&](const std::string& id, const std::string& key) {
    std::vector<std::string> h{"Mcp-Session-Id: " + id};
    if (!key.empty()) h.push_back("Authorization: Bearer " + key);
    return roundTrip(port, rawPost(port, kPingBody, h)).status;
  };
  EXPECT_EQ(status(keyed, "tl_client"), 200);
  EXPECT_EQ(status(neighbour, ""), 200);
  EXPECT_EQ(status(flooded.back(), ""), 200);
  EXPECT_EQ(status(flooded.front(), ""), 404);

  // One address holds at most 32 connections; the next is closed at once, and another
  // address is still served.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(std::make_unique<RawConnection>(port, "127.0.0.5"));
    ASSERT_TRUE(held.back()->connected());
  }
  RawConnection extra(port, "127.0.0.5");
  EXPECT_TRUE(!extra.connected() || extra.waitClosed(30s));
  RawConnection other(port, "127.0.0.6");
  ASSERT_TRUE(other.send(rawPost(port, kPingBody, {"Mcp-Session-Id: " + neighbour})));
  EXPECT_EQ(other.read().status, 200);
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(HttpServer, SandboxKeyWaitsDoNotHoldUpKeyedSessions) {
  Commerce commerce(Bootstrap::kHangsThenRefuses);
  ServerProcess server(kServer, {"--http", "0"}, serverEnv(commerce, ""));
  ASSERT_TRUE(server.listening()) << server.err();
  const int port = server.port();
  // More key-less initializes than there are workers, while the bootstrap hangs.
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(waiting.back()->send(rawPost(port, kInitializeBody)));
  }
  commerce.waitForSlowCall();
  // A keyed session needs no sandbox key: it starts and calls meanwhile.
  const std::string keyed = initialize(port, {"Authorization: Bearer tl_client"});
  const RawResponse list =
      roundTrip(port, rawPost(port, kToolsList, {"Mcp-Session-Id: " + keyed, "Authorization: Bearer tl_client"}));
  EXPECT_EQ(toolCount(list.body), 10);
  commerce.release();
  // The waiters share the fetch's failure (those beyond the waiting share are told to come
  // back); neither says where the commerce service is.
  const std::string err = R"({"jsonrpc":"2.0","error":{"code":-32000,"message":")";
  for (auto& c : waiting) {
    const RawResponse r = c->read();
    if (r.status == 502) {
      EXPECT_EQ(r.body, err + R"(no API key for this session and could not issue a sandbox key"}})");
    } else {
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.body, err + R"(too many sessions waiting for a sandbox key; try again later"}})");
    }
  }
  EXPECT_EQ(server.stop(SIGTERM), 0);
  // The server's log keeps the cause.
  EXPECT_NE(server.err().find("tradeloom-mcp: could not issue a sandbox key: issue sandbox key: HTTP 503\n"),
            std::string::npos)
      << server.err();
}

// One exchange with a service endpoint on a connection of its own.
RawResponse probeOf(int port, const std::string& method, const std::string& path, const std::string& host,
                    const std::vector<std::string>& headers = {}) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  RawConnection c(port);
  EXPECT_TRUE(c.send(r + "\r\n"));
  return c.read(std::chrono::seconds(30), method != "HEAD");
}

// Asks /readyz until its answer is no longer the one before the first check (at most 60 s).
RawResponse checkedReadiness(int port) {
  const std::string local = "127.0.0.1:" + std::to_string(port);
  RawResponse r;
  for (int i = 0; i < 600; ++i) {
    r = probeOf(port, "GET", "/readyz", local);
    if (r.body != "not ready: the commerce service has not been checked yet\n") return r;
    std::this_thread::sleep_for(100ms);
  }
  return r;
}

TEST(HttpServer, ServiceEndpointsTakeNoKeyAndAreNotLogged) {
  Commerce commerce;
  ServerProcess server(kServer, {"--http", "0"}, serverEnv(commerce, "tl_own_server_key"));
  ASSERT_TRUE(server.listening()) << server.err();
  const int port = server.port();
  const std::string local = "127.0.0.1:" + std::to_string(port);
  const std::string err = R"({"jsonrpc":"2.0","error":{"code":-32000,"message":")";
  struct Case {
    std::string method, path, host;
    std::vector<std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/healthz", local, {}, 200, "ok\n"},
      {"GET", "/healthz", "evil.example", {}, 403, err + R"(Host must name a loopback address"}})"},
      {"POST", "/healthz", local, {"Content-Length: 0"}, 405, "method not allowed: GET or HEAD\n"},
      {"GET", "/metrics", local, {"X-Forwarded-For: 203.0.113.5"}, 403, "metrics are served only to local clients\n"},
      {"GET", "/metrics", "evil.example", {}, 403, err + R"(Host must name a loopback address"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.host);
    const RawResponse r = probeOf(port, c.method, c.path, c.host, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  const RawResponse head = probeOf(port, "HEAD", "/healthz", local);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "3");

  // Ready once the commerce service answered its check; then every probe is answered from it.
  EXPECT_EQ(checkedReadiness(port).body, "ready\n");
  const int probes = 30;
  for (int i = 0; i < probes; ++i) EXPECT_EQ(probeOf(port, "GET", "/readyz", local).status, 200);
  size_t checks = 0;
  for (const auto& r : commerce.requests()) {
    if (r.target == "/v1/products?limit=1") {
      ++checks;
      EXPECT_FALSE(r.hasHeader("X-API-Key"));  // the check needs no key, and sends none
    }
  }
  EXPECT_GE(checks, 1u);
  EXPECT_LT(checks, static_cast<size_t>(probes));

  // Three requests to the MCP endpoint, with a key; what they did is in the metrics.
  const std::string session = initialize(port, {"Authorization: Bearer tl_client_secret_key"});
  const std::string search = toolCall("search_products", R"({"query":"argument-value-never-logged"})");
  EXPECT_EQ(roundTrip(port, rawPost(port, search, {"Mcp-Session-Id: " + session,
                                                     "Authorization: Bearer tl_client_secret_key"}))
                .status,
            200);
  EXPECT_EQ(roundTrip(port, rawRequest("POST", port, {"Content-Type: text/plain"}, kPingBody)).status, 415);
  const RawResponse metrics = probeOf(port, "GET", "/metrics", local);
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const std::string line : {
           R"(tradeloom_mcp_requests_total{method="initialize",outcome="ok",status="200",tool=""} 1)",
           R"(tradeloom_mcp_requests_total{method="tools/call",outcome="ok",status="200",tool="search_products"} 1)",
           R"(tradeloom_mcp_requests_total{method="",outcome="refused",status="415",tool=""} 1)",
           R"(tradeloom_mcp_tool_call_duration_seconds_count{tool="search_products"} 1)",
           "tradeloom_mcp_sessions 1", "tradeloom_mcp_requests_in_flight 0"}) {
    EXPECT_NE(metrics.body.find("\n" + line + "\n"), std::string::npos) << line << "\n" << metrics.body;
  }
  EXPECT_EQ(server.stop(SIGTERM), 0);
  // The access log has the three, and no probe; no key, argument or session id.
  const std::string errText = server.err();
  const auto log = accessLog(errText);
  ASSERT_EQ(log.size(), 3u) << errText;
  // Lines of several threads come in the order they were written, not the requests'.
  const auto line = [&](const std::string& rpcMethod) {
    for (const auto& l : log) {
      if ((rpcMethod.empty() && l["rpc_method"].is_null()) || l["rpc_method"] == rpcMethod) return l;
    }
    return nlohmann::json();
  };
  EXPECT_EQ(line("initialize")["status"], 200);
  EXPECT_EQ(line("tools/call")["tool"], "search_products");
  EXPECT_EQ(line("tools/call")["session"], line("initialize")["session"]);
  EXPECT_TRUE(std::regex_match(line("initialize")["session"].get<std::string>(), std::regex("[0-9a-f]{8}")));
  EXPECT_EQ(line("")["status"], 415);
  EXPECT_TRUE(line("")["session"].is_null());
  for (const auto& l : log) {
    EXPECT_EQ(l["remote"], "127.0.0.1");
    EXPECT_TRUE(l["forwarded_for"].is_null());
    EXPECT_EQ(l["path"], "/mcp");
  }
  for (const std::string& secret : {std::string("tl_client_secret_key"), std::string("tl_own_server_key"),
                                    std::string("argument-value-never-logged"), session}) {
    EXPECT_EQ(errText.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(withoutAccessLog(errText), "tradeloom-mcp: listening on " + server.url() +
                                           "\ntradeloom-mcp: readiness: the commerce service answers\n");
}

// Answers every connection with a line that is not HTTP, then closes it.
class GarbageServer {
 public:
  GarbageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        static constexpr char kNoise[] = "SSH-2.0-not-http\r\n\r\n";
        (void)!::write(c, kNoise, sizeof kNoise - 1);
        ::close(c);
      }
    });
  }
  ~GarbageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpServer, NotReadyWhileTheCommerceServiceIsDown) {
  FakeServer failing([](const test::SeenRequest&, httplib::Response& res) { res.status = 503; });
  GarbageServer garbage;
  struct Case {
    std::string what, base, body;
  } cases[] = {
      {"a server error", failing.url(), "not ready: the commerce service answered HTTP 503\n"},
      {"a reply that is not HTTP", garbage.url(), "not ready: the commerce service is unreachable\n"},
      {"a closed port", "http://127.0.0.1:" + std::to_string(test::closedPort()),
       "not ready: the commerce service is unreachable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess server(kServer, {"--http", "0"},
                         {"TRADELOOM_BASE_URL=" + c.base, "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"});
    ASSERT_TRUE(server.listening()) << server.err();
    const RawResponse r = checkedReadiness(server.port());
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, c.body);
    // Alive all the same.
    EXPECT_EQ(probeOf(server.port(), "GET", "/healthz", "localhost").status, 200);
    EXPECT_EQ(server.stop(SIGTERM), 0);
    // The reason, with what the client saw, goes to the server's log once.
    const std::string log = withoutAccessLog(server.err());
    EXPECT_NE(log.find("\ntradeloom-mcp: readiness: " + c.body.substr(11, c.body.size() - 12)), std::string::npos)
        << log;
  }
}

TEST(HttpServer, ProxiedSessionsAreToldWhatIsTrueForThem) {
  Commerce commerce;
  auto env = serverEnv(commerce, "tl_own_server_key");
  env.push_back("TRADELOOM_MCP_OPERATOR=1");
  ServerProcess server(kServer, {"--http", "0"}, env);
  ASSERT_TRUE(server.listening()) << server.err();
  const int port = server.port();
  const std::string proxied = "X-Forwarded-For: 203.0.113.5";
  // Without a key through a proxy: the sandbox, whose notice blames the session, not the server.
  const RawResponse init = roundTrip(port, rawPost(port, kInitializeBody, {proxied}));
  ASSERT_EQ(init.status, 200);
  const auto instructions = nlohmann::json::parse(init.body)["result"]["instructions"].get<std::string>();
  EXPECT_TRUE(instructions.starts_with("Tradeloom MCP running in READ-ONLY SANDBOX mode (this session was started "
                                       "without an API key"))
      << instructions;
  EXPECT_EQ(instructions.find("no TRADELOOM_API_KEY"), std::string::npos);
  const std::string sandbox = init.header("mcp-session-id");
  const std::string keyed = initialize(port, {proxied, "Authorization: Bearer tl_client"});
  const std::string localOperatorText =
      R"(tool \"get_sales_dashboard\" is served only to local sessions: operator tools are for clients on the )"
      R"(server's own machine, not through a proxy)";
  for (const auto& headers : {std::vector<std::string>{"Mcp-Session-Id: " + sandbox, proxied},
                              std::vector<std::string>{"Mcp-Session-Id: " + keyed, proxied,
                                                       "Authorization: Bearer tl_client"}}) {
    const RawResponse r = roundTrip(port, rawPost(port, toolCall("get_sales_dashboard", "{}"), headers));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(localOperatorText), std::string::npos) << r.body;
  }
  EXPECT_EQ(server.stop(SIGTERM), 0);
  const auto log = accessLog(server.err());
  ASSERT_EQ(log.size(), 4u);
  size_t calls = 0;
  for (const auto& l : log) {
    EXPECT_EQ(l["forwarded_for"], "203.0.113.5");
    calls += l["tool"] == "get_sales_dashboard" ? 1 : 0;
  }
  EXPECT_EQ(calls, 2u);
}

// The sign-in flow's requests, each over a real connection of its own to the server on `port`.
std::function<HttpResponse(const HttpRequest&)> overConnections(int port) {
  return [port](const HttpRequest& r) {
    std::string raw = r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query) + " HTTP/1.1\r\n";
    raw += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [k, v] : r.headers) {
      if (k != "Host") raw += k + ": " + v + "\r\n";
    }
    raw += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
    RawConnection c(port);
    EXPECT_TRUE(c.send(raw));
    const RawResponse got = c.read();
    HttpResponse out;
    out.status = got.status;
    out.body = got.body;
    // Names as the endpoints write them ("mcp-session-id" as "Mcp-Session-Id").
    for (const auto& [k, v] : got.headers) {
      std::string name = k;
      for (size_t i = 0; i < name.size(); ++i) {
        if (i == 0 || name[i - 1] == '-') name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
      }
      out.headers.emplace_back(name, v);
    }
    return out;
  };
}

TEST(HttpServer, OAuthTokensAndSignInParametersStayOutOfTheLog) {
  Commerce commerce;
  auto env = serverEnv(commerce, "");
  const std::string state = ::testing::TempDir() + "/tl-oauth-log-" + std::to_string(::getpid());
  env.push_back("TRADELOOM_MCP_STATE_DIR=" + state);
  ServerProcess server(kServer, {"--http", "0", "--auth", "oauth"}, env);
  ASSERT_TRUE(server.listening()) << server.err();
  const int port = server.port();
  const auto send = overConnections(port);
  test::OAuthFlow flow(send, "http://127.0.0.1:" + std::to_string(port));
  const test::Tokens tokens = flow.signIn("tl_person_secret_key");
  ASSERT_FALSE(tokens.access.empty());
  const std::string session =
      initialize(port, {"Authorization: Bearer " + tokens.access});
  EXPECT_EQ(roundTrip(port, rawPost(port, kPingBody, {"Mcp-Session-Id: " + session,
                                                       "Authorization: Bearer " + tokens.access}))
                .status,
            200);
  const RawResponse metrics = probeOf(port, "GET", "/metrics", "127.0.0.1");
  EXPECT_NE(metrics.body.find("\ntradeloom_mcp_oauth_sign_ins_total 1\n"), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("\ntradeloom_mcp_oauth_tokens_issued_total 1\n"), std::string::npos);
  EXPECT_EQ(server.stop(SIGTERM), 0);
  const std::string errText = server.err();
  const auto log = accessLog(errText);
  std::vector<std::string> paths;
  for (const auto& l : log) paths.push_back(l["path"].get<std::string>());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/authorize"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/token"), paths.end());
  for (const std::string& secret : {std::string("tl_person_secret_key"), tokens.access, tokens.refresh,
                                   std::string(test::kChallenge), std::string("code_challenge"), session}) {
    EXPECT_EQ(errText.find(secret), std::string::npos) << secret;
  }
  std::filesystem::remove_all(state);
}

// Each refusal of the OAuth mode, through the running server: at /mcp, at the sign-in endpoints,
// and what a revocation or a copied code ends. The state files stay the user's alone.
TEST(HttpServer, OAuthRefusalsThroughTheBinary) {
  Commerce commerce;
  auto env = serverEnv(commerce, "tl_own_server_key");
  const std::string state = ::testing::TempDir() + "/tl-oauth-refusals-" + std::to_string(::getpid());
  std::filesystem::remove_all(state);
  env.push_back("TRADELOOM_MCP_STATE_DIR=" + state);
  ServerProcess server(kServer, {"--http", "0", "--auth", "oauth"}, env);
  ASSERT_TRUE(server.listening()) << server.err();
  const int port = server.port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  test::OAuthFlow flow(overConnections(port), base);
  const test::Tokens a = flow.signIn("tl_person_secret_key");
  const test::Tokens b = flow.signIn("tl_person_secret_key");
  ASSERT_FALSE(a.access.empty());
  ASSERT_FALSE(b.access.empty());
  const std::string sessionA = initialize(port, {"Authorization: Bearer " + a.access});
  ASSERT_FALSE(sessionA.empty());

  const std::string challenge = "Bearer resource_metadata=\"" + base + "/.well-known/oauth-protected-resource/mcp\"";
  const std::string invalid = challenge + ", error=\"invalid_token\"";
  struct Case {
    std::string what, target, method;
    std::vector<std::string> headers;
    int status;
    std::string wwwAuthenticate;
  } cases[] = {
      {"no token", "/mcp", "POST", {"Mcp-Session-Id: " + sessionA}, 401, challenge},
      {"no token, a GET", "/mcp", "GET", {}, 401, challenge},
      {"the server's own commerce key", "/mcp", "POST", {"Authorization: Bearer tl_own_server_key"}, 401, invalid},
      {"a commerce key a person would enter", "/mcp", "POST", {"Authorization: Bearer tl_person_secret_key"}, 401,
       invalid},
      {"a refresh token", "/mcp", "POST", {"Authorization: Bearer " + a.refresh}, 401, invalid},
      {"the token in the query string", "/mcp?access_token=" + a.access, "POST", {"Mcp-Session-Id: " + sessionA}, 401,
       challenge},
      {"two Authorization fields", "/mcp", "POST",
       {"Authorization: Bearer " + a.access, "Authorization: Bearer " + a.access}, 401, invalid},
      {"another grant's token on the session", "/mcp", "POST",
       {"Authorization: Bearer " + b.access, "Mcp-Session-Id: " + sessionA}, 403, ""},
      {"the session's own token", "/mcp", "POST",
       {"Authorization: Bearer " + a.access, "Mcp-Session-Id: " + sessionA}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string raw = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nContent-Type: application/json\r\n";
    for (const auto& h : c.headers) raw += h + "\r\n";
    const std::string body = c.method == "POST" ? kPingBody : "";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const RawResponse r = roundTrip(port, raw);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("www-authenticate"), c.wwwAuthenticate);
  }

  // The sign-in endpoints' own refusals.
  const auto registration = flow.post("/register", "application/json",
                                      R"({"client_name":"x","redirect_uris":["http://evil.example/cb"]})");
  EXPECT_EQ(registration.status, 400);
  EXPECT_NE(registration.body.find(R"("error":"invalid_redirect_uri")"), std::string::npos) << registration.body;
  EXPECT_EQ(flow.authorize("tl_client_not_registered").status, 400);
  const std::string client = flow.registerClient();
  ASSERT_FALSE(client.empty());
  EXPECT_EQ(flow.authorize(client, {{"code_challenge_method", "plain"}}).status, 400);
  EXPECT_EQ(flow.authorize(client, {{"redirect_uri", "http://127.0.0.1:7777/elsewhere"}}).status, 400);
  const std::string value = test::OAuthFlow::formValue(flow.authorize(client).body);
  ASSERT_FALSE(value.empty());
  const auto foreign = flow.postForm("/authorize", {{"request", value}, {"api_key", "tl_person_secret_key"}},
                                     {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  // The form refused for its origin is still good for the person's own browser.
  const std::string code = test::OAuthFlow::codeOf(flow.signInForm(value, "tl_person_secret_key"));
  ASSERT_FALSE(code.empty());
  const auto wrongVerifier = flow.token({{"grant_type", "authorization_code"},
                                         {"client_id", client},
                                         {"code", code},
                                         {"redirect_uri", test::kRedirect},
                                         {"code_verifier", std::string(43, 'x')}});
  EXPECT_EQ(wrongVerifier.first, 400);
  EXPECT_EQ(wrongVerifier.second.value("error", ""), "invalid_grant");
  // The code is spent by the exchange; met again, it was copied, and its grant ends.
  const auto first = flow.exchange(client, code);
  ASSERT_EQ(first.first, 200);
  const auto again = flow.exchange(client, code);
  EXPECT_EQ(again.first, 400);
  EXPECT_EQ(again.second.value("error", ""), "invalid_grant");
  const std::string copiedGrant = first.second.value("access_token", "");
  EXPECT_EQ(roundTrip(port, rawPost(port, kInitializeBody, {"Authorization: Bearer " + copiedGrant})).status, 401);
  // A revoked grant's tokens open nothing, and its sessions end with it.
  EXPECT_EQ(flow.postForm("/revoke", {{"token", a.refresh}}).status, 200);
  const RawResponse revoked =
      roundTrip(port, rawPost(port, kPingBody, {"Authorization: Bearer " + a.access, "Mcp-Session-Id: " + sessionA}));
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.header("www-authenticate"), invalid);
  EXPECT_EQ(flow.refresh(a.client, a.refresh).first, 400);
  EXPECT_EQ(roundTrip(port, rawPost(port, kInitializeBody, {"Authorization: Bearer " + b.access})).status, 200);

  // Every file of the state, the write-ahead log included, is the user's alone.
  size_t files = 0;
  for (const auto& f : std::filesystem::directory_iterator(state)) {
    ++files;
    EXPECT_EQ(f.status().permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read |
                                                                          std::filesystem::perms::owner_write)
        << f.path();
  }
  EXPECT_GE(files, 2u);  // the database and its log
  EXPECT_EQ(server.stop(SIGTERM), 0);
  std::filesystem::remove_all(state);
}

TEST(HttpServer, AddressAndModeRefusals) {
  Commerce commerce;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {{"--http"}, {}, "tradeloom-mcp: --http needs [HOST:]PORT\n"},
      {{"--http", "example.com:80"},
       {},
       "tradeloom-mcp: --http: invalid address \"example.com:80\": HOST must be an IPv4 address, an IPv6 address in "
       "brackets, or localhost\n"},
      {{"--http", "127.0.0.1:65536"},
       {},
       "tradeloom-mcp: --http: invalid address \"127.0.0.1:65536\": PORT must be a number from 0 to 65535\n"},
      {{"--http", "0.0.0.0:0"},
       {"TRADELOOM_MCP_OPERATOR=1"},
       "tradeloom-mcp: operator mode (TRADELOOM_MCP_OPERATOR=1) is served only on a loopback address, not on "
       "0.0.0.0\n"},
      {{"--http", "[::]:0"},
       {"TRADELOOM_MCP_OPERATOR=1"},
       "tradeloom-mcp: operator mode (TRADELOOM_MCP_OPERATOR=1) is served only on a loopback address, not on ::\n"},
      {{"--http", "0"},
       {"TRADELOOM_MCP_ALLOWED_ORIGINS=evil.example"},
       "tradeloom-mcp: TRADELOOM_MCP_ALLOWED_ORIGINS: \"evil.example\" is not an origin (scheme://host[:port])\n"},
      {{"--http", "0.0.0.0:0", "--auth", "oauth"},
       {},
       "tradeloom-mcp: --auth oauth on 0.0.0.0 needs TRADELOOM_MCP_PUBLIC_URL, the URL clients use (https://HOST)\n"},
      {{"--http", "0"},
       {"TRADELOOM_MCP_AUTH=oauth", "TRADELOOM_MCP_PUBLIC_URL=http://mcp.example.com"},
       "tradeloom-mcp: TRADELOOM_MCP_PUBLIC_URL: \"http://mcp.example.com\" must be https://HOST[:PORT] (http:// only "
       "on a loopback host)\n"},
      {{"--http", "0", "--auth=basic"},
       {},
       "tradeloom-mcp: --auth / TRADELOOM_MCP_AUTH: \"basic\" is not a mode (oauth or none)\n"},
      {{"--auth", "oauth"},
       {},
       "tradeloom-mcp: --auth oauth needs --http: the stdio transport takes its key from the environment\n"},
      {{"--http", "0"},
       {"TRADELOOM_MCP_LOG=verbose"},
       "tradeloom-mcp: TRADELOOM_MCP_LOG: \"verbose\" is not a mode (off or requests)\n"},
      {{"--http", "0"},
       {"TRADELOOM_MCP_METRICS_ALLOW=10.0.0.0/8"},
       "tradeloom-mcp: TRADELOOM_MCP_METRICS_ALLOW: \"10.0.0.0/8\" is not an IP address\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto env = serverEnv(commerce, "tl_key");
    env.insert(env.end(), c.env.begin(), c.env.end());
    const auto r = test::runProcess(kServer, c.args, env, "", 30);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Help and version keep their priority; the help keeps its first lines and then tells the
  // HTTP transport and its settings.
  const auto help = test::runProcess(kServer, {"--http", "0", "--help"}, {}, "");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.out.starts_with("tradeloom-mcp \u2014 Tradeloom MCP server (stdio transport)\n")) << help.out;
  const size_t docs = help.out.find("\nDocs: ");
  ASSERT_NE(docs, std::string::npos);
  EXPECT_LT(docs, help.out.find("  tradeloom-mcp --http [HOST:]PORT [--auth oauth]\n"));
  for (const char* setting : {"TRADELOOM_MCP_ALLOWED_ORIGINS", "TRADELOOM_MCP_AUTH", "TRADELOOM_MCP_PUBLIC_URL",
                              "TRADELOOM_MCP_STATE_DIR", "TRADELOOM_TIME_BUDGET_SECONDS", "TRADELOOM_MCP_OPERATOR",
                              "TRADELOOM_MCP_LOG", "TRADELOOM_MCP_METRICS_ALLOW"}) {
    EXPECT_NE(help.out.find(std::string("\n  ") + setting + " "), std::string::npos) << setting;
  }
  EXPECT_EQ(test::runProcess(kServer, {"--http", "-v"}, {"VERSION=3"}, "").out, "tradeloom-mcp 3\n");
}

}  // namespace
}  // namespace tl
