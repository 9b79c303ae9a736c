// The HTTP endpoint in process: what the clock, the bind address and the session bound
// decide, with a replaceable clock, an HTTP client that answers from memory and a counted
// sandbox key source.
#include "mcp/http_transport.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "support/oauth_flow.h"

namespace tl::mcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers every request with 200 and an empty product list and records the value of each X-API-Key
// header it sees, under mu. A test can then read keys to learn which commerce key each outgoing
// call carried; a request with no such header adds nothing.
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

// The three JSON-RPC bodies the tests reuse; only kSearch makes a call through the HTTP client, so
// only it appends an entry to MemoryClient::keys.
const std::string kInitializePost = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
const std::string kPingPost = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
const std::string kSearch =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search_products","arguments":{}}})";

// Holds the state the endpoint reads back through the callbacks in options(). now is the
// endpoint's clock, moved only by hand; issued counts sandbox keys handed out; issueFails makes
// the next issue fail; logged collects log lines. The lambdas capture this, so a Fixture must
// outlive any endpoint built from its options.
struct Fixture {
  std::shared_ptr<MemoryClient> client = std::make_shared<MemoryClient>();
  Clock::time_point now = Clock::now();
  int issued = 0;
  bool issueFails = false;
  std::vector<std::string> logged;

  // ownKey is the server's own commerce key (empty means none), loopback tells the endpoint
  // whether it listens on a loopback address, and maxSessions caps the session table.
  HttpOptions options(std::string ownKey, bool loopback, size_t maxSessions = kMaxSessions) {
    HttpOptions o;
    o.base.BaseURL = "http://127.0.0.1:9";
    o.base.APIKey = std::move(ownKey);
    o.base.Version = "t";
    o.base.HTTPClient = client;
    o.loopback = loopback;
    o.maxSessions = maxSessions;
    // Returns the Fixture's field at each call, so `f.now += 1min` moves the endpoint's clock at
    // once with no sleeping.
    o.now = [this] { return now; };
    o.log = [this](std::string_view line) { logged.emplace_back(line); };
    // Numbers keys tl_sandbox_1, tl_sandbox_2, ..., so a test can tell a reused key from a fresh
    // one; a failed issue returns before ++issued and is not counted.
    o.issueSandboxKey = [this](const Context&) -> Result<std::string> {
      if (issueFails) return fail("issue sandbox key: HTTP 503");
      return "tl_sandbox_" + std::to_string(++issued);
    };
    return o;
  }
};

// Builds POST /mcp with a loopback Host and a JSON content type, then appends the extra headers,
// so headers[0] is always Host (the off-loopback test overwrites it there).
HttpRequest post(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest r;
  r.method = "POST";
  r.path = "/mcp";
  r.headers = {{"Host", "127.0.0.1:1"}, {"content-type", "application/json; charset=utf-8"}};
  r.headers.insert(r.headers.end(), headers.begin(), headers.end());
  r.body = body;
  return r;
}

// Gives the first Mcp-Session-Id header of the reply, or an empty string when a refused initialize
// carries none.
std::string sessionOf(const HttpResponse& r) {
  for (const auto& [k, v] : r.headers) {
    if (k == "Mcp-Session-Id") return v;
  }
  return "";
}

// The table holds 2 sessions here. a starts at t0 and b at t0+1min; the ping of a at t0+2min
// leaves b least recently used, so starting c ends b and the count stays 2.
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
  // c was last used at t0+2min, 29 minutes ago, so it is kept, and this ping restarts its idle
  // time; a is not touched here.
  EXPECT_EQ(e.handle(post(kPingPost, {{"Mcp-Session-Id", c}}), ctx).status, 200);
  // c is now idle 30min+1s and a 59min+1s, both past the limit. The sandbox-key test shows that
  // exactly 30 minutes still passes, so expiry needs strictly more.
  f.now += 30min + 1s;
  EXPECT_EQ(e.handle(post(kPingPost, {{"Mcp-Session-Id", c}}), ctx).status, 404);
  EXPECT_EQ(e.handle(post(kPingPost, {{"Mcp-Session-Id", a}}), ctx).status, 404);
  EXPECT_EQ(e.sessionCount(), 0u);
}

// loopback is false, so a request without a key is served in sandbox mode even though the server
// has its own key tl_own.
TEST(HttpEndpoint, OffLoopbackKeylessSessionsAreSandboxedAndHostIsNotChecked) {
  Fixture f;
  HttpEndpoint e(f.options("tl_own", false));
  const Context ctx = Context::background();
  HttpRequest init = post(kInitializePost);
  // Swaps the loopback Host that post() puts first for an outside name; the 200 below shows that
  // it is accepted.
  init.headers[0].second = "mcp.example.com";
  const HttpResponse r = e.handle(init, ctx);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("READ-ONLY SANDBOX"), std::string::npos);
  const std::string s = sessionOf(r);
  EXPECT_EQ(e.handle(post(kSearch, {{"Mcp-Session-Id", s}}), ctx).status, 200);
  // A bearer key still gives normal mode.
  const std::string k = sessionOf(e.handle(post(kInitializePost, {{"Authorization", "Bearer tl_remote"}}), ctx));
  EXPECT_EQ(e.handle(post(kSearch, {{"Mcp-Session-Id", k}, {"Authorization", "Bearer tl_remote"}}), ctx).status, 200);
  // Only the two searches reach MemoryClient, the sandbox session with the issued key and the
  // keyed one with tl_remote; neither initialize adds an entry.
  EXPECT_EQ(f.client->keys, (std::vector<std::string>{"tl_sandbox_1", "tl_remote"}));
}

// The server has no key of its own, so even on loopback every key-less session needs an issued
// sandbox key.
TEST(HttpEndpoint, SandboxKeyIsSharedThenRenewedAfterItsLifetime) {
  Fixture f;
  HttpEndpoint e(f.options("", true));
  const Context ctx = Context::background();
  f.issueFails = true;
  // The clock has not moved, so the key issued after this failure is dated at the same t0.
  const HttpResponse failed = e.handle(post(kInitializePost), ctx);
  EXPECT_EQ(failed.status, 502);
  // The client is told that it failed; why (and where the commerce service is) goes to the log.
  EXPECT_EQ(failed.body,
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"no API key for this session and could not issue a )"
            R"(sandbox key"}})");
  EXPECT_EQ(f.logged, (std::vector<std::string>{"could not issue a sandbox key: issue sandbox key: HTTP 503"}));
  EXPECT_EQ(e.sessionCount(), 0u);
  // Trace with the key issued at t0: a searches at t0 and t0+29min. At t0+59min a new session
  // still reuses key 1 and a, idle exactly 30 minutes, is still alive. At t0+61min key 1's
  // lifetime has run out, so the next new session gets key 2 while a keeps key 1.
  f.issueFails = false;
  // Starts a key-less session and checks that its first search succeeds; each call adds exactly
  // one entry to keys.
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

// OperatorTools is on, and the tool count shows the mode a session got at initialize: 22 with a
// local key, 6 in the sandbox, and 10 for a remote keyed session, which the runners table's 12
// operator tools account for.
TEST(HttpEndpoint, ProxiedClientsAreRemoteEvenOnLoopback) {
  Fixture f;
  HttpOptions o = f.options("tl_own", true);
  o.base.OperatorTools = true;
  HttpEndpoint e(std::move(o));
  const Context ctx = Context::background();
  const auto tools = [&](std::vector<std::pair<std::string, std::string>> headers) {
    const std::string s = sessionOf(e.handle(post(kInitializePost, headers), ctx));
    // Every request of a keyed session carries its key.
    std::erase_if(headers, [](const auto& h) { return h.first != "Authorization"; });
    headers.emplace_back("Mcp-Session-Id", s);
    const std::string body = e.handle(post(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})", headers), ctx).body;
    int n = 0;
    // Each listed tool has one inputSchema, so the count of that word is the number of tools.
    for (size_t at = body.find("inputSchema"); at != std::string::npos; at = body.find("inputSchema", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(tools({}), 22);                                      // local, the server's own key
  EXPECT_EQ(tools({{"Authorization", "Bearer tl_local"}}), 22);  // local, a key of its own
  EXPECT_EQ(tools({{"X-Forwarded-For", "203.0.113.9"}}), 6);     // through a proxy: the sandbox
  EXPECT_EQ(tools({{"Forwarded", "for=203.0.113.9"}, {"Authorization", "Bearer tl_remote"}}), 10);
  // The header name in lowercase is still seen as a proxy header.
  EXPECT_EQ(tools({{"x-real-ip", "203.0.113.9"}}), 6);
  // The two sandboxed sessions above share one issued key.
  EXPECT_EQ(f.issued, 1);
}

// 8 threads, each with its own key, run 20 rounds of one tools/list and one search on their own
// session; all must succeed and list the checkout tools of keyed mode, 8 × 20 = 160.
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
      const std::vector<std::pair<std::string, std::string>> h{{"Mcp-Session-Id", s}, {"Authorization", "Bearer " + key}};
      for (int i = 0; i < 20; ++i) {
        const auto list = e.handle(post(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})", h), ctx);
        const auto call = e.handle(post(kSearch, h), ctx);
        if (list.status == 200 && call.status == 200 &&
            list.body.find("complete_checkout_session") != std::string::npos)
          ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 160);
  // Only the searches call out, one each, so 160 entries; tools/list sends nothing.
  EXPECT_EQ(f.client->keys.size(), 160u);
}

// lane decides from the request alone where it runs: inline, on a blocking worker, or on the
// operator lane. Only work that can wait on something outside is taken off the inline lane.
TEST(HttpEndpoint, Lanes) {
  Fixture f;
  HttpOptions o = f.options("tl_own", true);
  o.base.OperatorTools = true;
  HttpEndpoint e(std::move(o));
  const auto call = [](const std::string& name) {
    // Puts arguments before name in params, so the tool name is not the first key in params.
    return post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{},"name":")" + name + "\"}}");
  };
  EXPECT_EQ(e.lane(post(kPingPost)), Lane::kInline);
  // Only an "initialize" that may need a sandbox key waits on a worker.
  EXPECT_EQ(e.lane(post(kInitializePost)), Lane::kInline);  // local: the server's own key
  // Behind a proxy and with no key, this initialize may have to fetch a sandbox key, so it is sent
  // to a worker.
  EXPECT_EQ(e.lane(post(kInitializePost, {{"X-Forwarded-For", "203.0.113.9"}})), Lane::kBlocking);
  EXPECT_EQ(e.lane(post(kInitializePost, {{"X-Forwarded-For", "203.0.113.9"}, {"Authorization", "Bearer k"}})),
            Lane::kInline);
  // search_products calls out to the commerce service, so it blocks; an operator tool gets its own
  // lane.
  EXPECT_EQ(e.lane(call("search_products")), Lane::kBlocking);
  EXPECT_EQ(e.lane(call("get_sales_dashboard")), Lane::kOperator);
  EXPECT_EQ(e.lane(post(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"get_sales_dashboard"}})")),
            Lane::kInline);  // a notification is not carried out
  // A body that does not parse gets only an error reply, so it runs inline.
  EXPECT_EQ(e.lane(post("not json")), Lane::kInline);
}

// A request from `peer`, as the server hands it over.
HttpRequest from(const std::string& peer, HttpRequest r) {
  // peer is the address of the connection itself, which clientAddress falls back to when no proxy
  // header counts.
  r.peer = peer;
  return r;
}

// The table holds 8, one address may hold 3, and key-less sessions together may hold 4. Each start
// is one second after the last, so the least recently used session is always well defined.
TEST(HttpEndpoint, SharesOfTheSessionTable) {
  Fixture f;
  HttpOptions o = f.options("tl_own", true, 8);
  o.maxSessionsPerAddress = 3;
  o.maxKeylessSessions = 4;
  HttpEndpoint e(std::move(o));
  const Context ctx = Context::background();
  const auto start = [&](const std::string& peer, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Gives the HTTP status together with the session id; the id is empty when the start is
    // refused.
    const HttpResponse r = e.handle(from(peer, post(kInitializePost, std::move(headers))), ctx);
    return std::make_pair(r.status, sessionOf(r));
  };
  const auto alive = [&](const std::string& s, const std::string& key = "") {
    std::vector<std::pair<std::string, std::string>> h{{"Mcp-Session-Id", s}};
    if (!key.empty()) h.emplace_back("Authorization", "Bearer " + key);
    // A ping counts as use, so each alive() call also renews that session's place in the order of
    // recent use.
    return e.handle(post(kPingPost, h), ctx).status == 200;
  };
  const std::string keyed = start("127.0.0.1", {{"Authorization", "Bearer tl_a"}}).second;
  f.now += 1s;
  const std::string other = start("127.0.0.9").second;
  f.now += 1s;
  // A flood of key-less sessions from one address ends only its own, never its keyed one.
  std::vector<std::string> flood;
  for (int i = 0; i < 5; ++i) {
    f.now += 1s;
    const auto [status, id] = start("127.0.0.1");
    EXPECT_EQ(status, 200);
    flood.push_back(id);
  }
  EXPECT_TRUE(alive(keyed, "tl_a"));
  EXPECT_TRUE(alive(other));
  EXPECT_TRUE(alive(flood[4]));
  EXPECT_TRUE(alive(flood[3]));
  EXPECT_FALSE(alive(flood[2]));
  // The address behind a proxy on this machine is the one the proxy names.
  EXPECT_EQ(clientAddress(from("127.0.0.1", post("", {{"X-Forwarded-For", "198.51.100.1, 203.0.113.7"}}))),
            "203.0.113.7");
  // The peer is not on this machine, so its X-Forwarded-For is ignored and the peer address
  // counts.
  EXPECT_EQ(clientAddress(from("192.0.2.1", post("", {{"X-Forwarded-For", "203.0.113.7"}}))), "192.0.2.1");
  EXPECT_EQ(clientAddress(from("::1", post("", {{"X-Real-IP", "2001:db8::1"}}))), "2001:db8::1");
  // A forwarded value that is not an address is ignored, and the peer counts.
  EXPECT_EQ(clientAddress(from("127.0.0.1", post("", {{"X-Forwarded-For", "not-an-address"}}))), "127.0.0.1");
  // Key-less sessions as a whole hold at most 4 places: one more from a third address ends the
  // oldest of them (here `other`), not a keyed one.
  f.now += 1s;
  // The pings make flood[3], flood[4] and keyed more recent than other, which was last used at the
  // earlier alive check.
  EXPECT_TRUE(alive(flood[3]) && alive(flood[4]) && alive(keyed, "tl_a"));
  f.now += 1s;
  // The key-less sessions are now other, flood[3], flood[4] and this one: 4, exactly the limit.
  EXPECT_EQ(start("127.0.0.8").first, 200);
  f.now += 1s;
  const std::string third = start("203.0.113.7", {{"X-Forwarded-For", "1.2.3.4"}}).second;
  EXPECT_TRUE(alive(third));
  EXPECT_FALSE(alive(other));
  EXPECT_TRUE(alive(keyed, "tl_a"));
  // An address whose share holds only keyed sessions cannot end them for a key-less one: 429.
  for (const char* key : {"tl_b", "tl_c", "tl_d"}) start("192.0.2.5", {{"Authorization", std::string("Bearer ") + key}});
  const HttpResponse refused = e.handle(from("192.0.2.5", post(kInitializePost)), ctx);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body,
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"too many sessions from this address; end one or )"
            R"(try again later"}})");
  // A full table ends a key-less session for a keyed one.
  EXPECT_EQ(e.sessionCount(), 8u);
  // The table is full, so a key-less session makes room for this keyed one; keyed and third are
  // among those that stay.
  EXPECT_EQ(start("192.0.2.6", {{"Authorization", "Bearer tl_e"}}).first, 200);
  EXPECT_TRUE(alive(keyed, "tl_a"));
  EXPECT_TRUE(alive(third));
  EXPECT_EQ(e.sessionCount(), 8u);
}

TEST(HttpEndpoint, WaitersShareTheSandboxKeyFetchInFlight) {
  Fixture f;
  // Own key empty and off loopback, so every key-less initialize needs a fetched sandbox key.
  HttpOptions o = f.options("", false);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int fetches = 0;
  // Replaces the Fixture's issuer, so f.issued stays 0. Each fetch blocks until release is set and
  // then fails, which keeps the six requests waiting together.
  o.issueSandboxKey = [&](const Context&) -> Result<std::string> {
    std::unique_lock lock(mu);
    ++fetches;
    cv.wait(lock, [&] { return release; });
    return fail("issue sandbox key: HTTP 503");
  };
  HttpEndpoint e(std::move(o));
  std::vector<int> statuses(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); ++i) {
    threads.emplace_back([&, i] { statuses[i] = e.handle(post(kInitializePost), Context::background()).status; });
  }
  // Each waits on the one fetch in flight (the first runs it).
  while (e.sandboxWaiters() < statuses.size()) std::this_thread::yield();
  // A request that names a key needs no fetch, and is not held up by it.
  EXPECT_EQ(e.handle(post(kInitializePost, {{"Authorization", "Bearer tl_k"}}), Context::background()).status, 200);
  {
    const std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  // All six share the one failed fetch: each gets 502, only one fetch ran, and only one line was
  // logged, not one per waiter.
  EXPECT_EQ(statuses, std::vector<int>(6, 502));
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(e.sandboxWaiters(), 0u);
  EXPECT_EQ(f.logged.size(), 1u);
}

// screen judges a request from its headers before the body is read and either lets it through or
// gives the response to send. The key-less session from the first initialize is also shown to run
// nothing without its key.
TEST(HttpEndpoint, ScreenRefusesFromTheHeadersAlone) {
  Fixture f;
  HttpEndpoint e(f.options("tl_own", true));
  const Context ctx = Context::background();
  // Starts a session bound to key tl_k; this initialize calls nothing, so keys stays empty.
  const std::string keyed = sessionOf(e.handle(post(kInitializePost, {{"Authorization", "Bearer tl_k"}}), ctx));
  const auto head = [](std::vector<std::pair<std::string, std::string>> headers) {
    return post("", std::move(headers));  // the body not read yet
  };
  struct Case {
    std::string what;
    HttpRequest req;
    int status;  // 0: the body is worth reading
  } cases[] = {
      {"no session yet", head({}), 0},
      {"the keyed session with its key", head({{"Mcp-Session-Id", keyed}, {"Authorization", "Bearer tl_k"}}), 0},
      {"the keyed session without its key", head({{"Mcp-Session-Id", keyed}}), 401},
      {"another key", head({{"Mcp-Session-Id", keyed}, {"Authorization", "Bearer tl_x"}}), 403},
      {"an unknown session", head({{"Mcp-Session-Id", "00"}}), 404},
      {"two session ids", head({{"Mcp-Session-Id", keyed}, {"Mcp-Session-Id", keyed}}), 400},
      {"a malformed Authorization", head({{"Authorization", "Basic eDp5"}}), 401},
      {"a bad protocol version",
       head({{"Mcp-Session-Id", keyed}, {"Authorization", "Bearer tl_k"}, {"MCP-Protocol-Version", "1"}}), 400},
      {"Accept weighing JSON zero", head({{"Accept", "application/json;q=0"}}), 406},
      {"Accept weighing everything zero", head({{"Accept", "*/*; q=0.000"}}), 406},
      {"the specific range decides", head({{"Accept", "application/json;q=0, */*"}}), 406},
      {"... either way", head({{"Accept", "*/*;q=0, application/json"}}), 0},
      {"two lines of Accept", head({{"Accept", "text/event-stream"}, {"Accept", "application/json;q=0.1"}}), 0},
      {"a weight above zero", head({{"Accept", "application/*;Q=0.001"}}), 0},
      {"no JSON at all", head({{"Accept", "text/event-stream"}}), 406},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto screened = e.screen(c.req);
    // A passed screen counts as 0, so one column covers both outcomes.
    EXPECT_EQ(screened ? 0 : screened.error().status, c.status);
    // Every 401 from screen carries exactly one header, WWW-Authenticate: Bearer.
    if (!screened && c.status == 401) {
      ASSERT_EQ(screened.error().headers.size(), 1u);
      EXPECT_EQ(screened.error().headers[0], (std::pair<std::string, std::string>{"WWW-Authenticate", "Bearer"}));
    }
  }
  // A keyed session's request without the key runs nothing.
  const HttpResponse r = e.handle(post(kSearch, {{"Mcp-Session-Id", keyed}}), ctx);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body,
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"this session was started with a key: every )"
            R"(request must carry it"}})");
  EXPECT_TRUE(f.client->keys.empty());
}

// The OAuth mode: an endpoint whose sign-in state lives in a scratch directory.
struct OAuthFixture : Fixture {
  // mkdtemp fills the XXXXXX in t in place and creates the directory, so each fixture gets its own
  // sign-in store. The auth clock is unixNow, fixed unless a test moves it, and checkKey accepts
  // any key.
  OAuthFixture() {
    std::string t = (std::filesystem::temp_directory_path() / "tl-oauth-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    auth::AuthOptions a;
    a.publicURL = "http://127.0.0.1:1";
    a.store = std::shared_ptr<auth::Store>(auth::openSqliteStore(dir + "/state").value());
    a.now = [this] { return unixNow; };
    a.checkKey = [](const Context&, const std::string&) { return auth::KeyCheck::kAccepted; };
    HttpOptions o = options("tl_own", true);
    o.base.OperatorTools = true;  // never offered to an OAuth session
    o.oauth = std::make_shared<auth::AuthServer>(std::move(a));
    endpoint = std::make_unique<HttpEndpoint>(std::move(o));
  }
  // Deletes the scratch directory with the sign-in database in it.
  ~OAuthFixture() { std::filesystem::remove_all(dir); }
  // Lets test::OAuthFlow drive the sign-in through the endpoint's own handle, with the same base
  // URL as publicURL.
  test::OAuthFlow flow() {
    return test::OAuthFlow([this](const HttpRequest& r) { return endpoint->handle(r, Context::background()); },
                           "http://127.0.0.1:1");
  }
  // An empty token or session leaves that header out, so send(body, "") is a request with no
  // Authorization at all.
  HttpResponse send(const std::string& body, const std::string& token, const std::string& session = "") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    if (!session.empty()) h.emplace_back("Mcp-Session-Id", session);
    return endpoint->handle(post(body, h), Context::background());
  }
  // Counts the tools listed to the session, one inputSchema each.
  int tools(const std::string& token, const std::string& session) {
    const std::string body = send(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})", token, session).body;
    int n = 0;
    for (size_t at = body.find("inputSchema"); at != std::string::npos; at = body.find("inputSchema", at + 1)) ++n;
    return n;
  }
  std::string dir;
  auth::UnixSeconds unixNow = 1'800'000'000;
  std::unique_ptr<HttpEndpoint> endpoint;
};

// Here the endpoint takes grant tokens, not commerce keys: each session runs with what its grant
// allows and needs a valid token of that grant on every request.
TEST(HttpEndpoint, OAuthSessionsRunWithTheirGrant) {
  OAuthFixture f;
  auto flow = f.flow();
  const auto start = [&](const std::string& token) { return sessionOf(f.send(kInitializePost, token)); };
  // Without a token, with a commerce key, or with a token in the query: 401 and its challenge.
  const HttpResponse none = f.send(kInitializePost, "");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(test::headerOf(none, "WWW-Authenticate"),
            R"(Bearer resource_metadata="http://127.0.0.1:1/.well-known/oauth-protected-resource/mcp")");
  // A commerce key sent as a bearer is not a token, so it gets 401 and an invalid_token error.
  const HttpResponse key = f.send(kInitializePost, "tl_own");
  EXPECT_EQ(key.status, 401);
  EXPECT_NE(test::headerOf(key, "WWW-Authenticate").find(R"(error="invalid_token")"), std::string::npos);

  const test::Tokens checkout = flow.signIn("tl_person");
  HttpRequest inQuery = post(kInitializePost);
  inQuery.query = "access_token=" + checkout.access;
  // A valid access token sent only in the query is not accepted.
  EXPECT_EQ(f.endpoint->handle(inQuery, Context::background()).status, 401);

  // The checkout scope: 10 tools (never the operator tools), run with the person's key.
  const std::string a = start(checkout.access);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(f.tools(checkout.access, a), 10);
  // This search goes out with tl_person, the first entry of keys below.
  EXPECT_EQ(f.send(kSearch, checkout.access, a).status, 200);
  // The catalogue scope: 6 tools, and a checkout tool called by name is refused unsent.
  const test::Tokens catalog = flow.signIn("tl_reader", "catalog");
  EXPECT_EQ(catalog.scope, "catalog");
  const std::string b = start(catalog.access);
  EXPECT_EQ(f.tools(catalog.access, b), 6);
  // Refused as a tool error inside a 200 reply, and never sent: keys gains nothing from it.
  const HttpResponse refused = f.send(
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"create_checkout_session","arguments":{}}})",
      catalog.access, b);
  EXPECT_NE(refused.body.find(R"("isError":true)"), std::string::npos);
  EXPECT_NE(refused.body.find("needs the checkout scope"), std::string::npos) << refused.body;
  // The sandbox: 6 tools with a sandbox key.
  const test::Tokens sandbox = flow.signIn("", "", "sandbox");
  const HttpResponse init = f.send(kInitializePost, sandbox.access);
  EXPECT_NE(init.body.find("READ-ONLY SANDBOX"), std::string::npos);
  const std::string c = sessionOf(init);
  EXPECT_EQ(f.tools(sandbox.access, c), 6);
  EXPECT_EQ(f.send(kSearch, sandbox.access, c).status, 200);
  // Only the two searches called out, the checkout session with tl_person and the sandbox one with
  // its issued key.
  EXPECT_EQ(f.client->keys, (std::vector<std::string>{"tl_person", "tl_sandbox_1"}));

  // Each request of a session carries a token of its grant: another grant's is 403, none 401,
  // a refreshed one of the same grant is fine.
  EXPECT_EQ(f.send(kPingPost, catalog.access, a).status, 403);
  EXPECT_EQ(f.send(kPingPost, "", a).status, 401);
  // Refreshing gives a new access token of the same grant; status is the HTTP status and next the
  // decoded JSON body.
  const auto [status, next] = flow.refresh(checkout.client, checkout.refresh);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(f.send(kPingPost, next["access_token"].get<std::string>(), a).status, 200);
  // Revocation ends the open session's access at once.
  EXPECT_EQ(flow.postForm("/revoke", {{"token", next["refresh_token"].get<std::string>()}}).status, 200);
  const HttpResponse revoked = f.send(kPingPost, next["access_token"].get<std::string>(), a);
  EXPECT_EQ(revoked.status, 401);
  EXPECT_NE(test::headerOf(revoked, "WWW-Authenticate").find(R"(error="invalid_token")"), std::string::npos);
  // Pings and refused requests call nothing, so keys still holds just the two searches.
  EXPECT_EQ(f.client->keys.size(), 2u);
}

// The status follows the dispatcher's own verdict on a body: 400 exactly when its reply is the
// parse error, whatever trips the decoder.
TEST(HttpEndpoint, TheStatusFollowsTheDispatchersVerdict) {
  // Each body is sent both to the HTTP endpoint and to a plain Server built by New from the same
  // base config, which has no sessions and gives the dispatcher's reply alone.
  Fixture f;
  HttpEndpoint e(f.options("tl_own", true));
  const Context ctx = Context::background();
  const std::string session = sessionOf(e.handle(post(kInitializePost), ctx));
  auto stdio = New(f.options("tl_own", true).base);
  ASSERT_TRUE(stdio.has_value());
  for (const std::string& body : {
           std::string(R"({"jsonrpc":"2.0","id":1,"method":1,"method":"ping"})"),
           std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping","method":1})"),
           std::string(R"({"jsonrpc":"2.0","id":1,"method":null})"),
           std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":[1e400]}})"),
           std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{"a":}}})"),
           std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"} )"),
           std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"}{})"),
           std::string("[1]"),
       }) {
    SCOPED_TRACE(body);
    const auto reply = stdio->handle(body, ctx);
    ASSERT_TRUE(reply.has_value());
    // The JSON-RPC parse error code; any other reply must be served with a status other than 400.
    const bool parseError = reply->find(R"("code":-32700)") != std::string::npos;
    const HttpResponse r = e.handle(post(body, {{"Mcp-Session-Id", session}}), ctx);
    EXPECT_EQ(r.status == 400, parseError) << r.status << " " << *reply;
    // The HTTP body is the dispatcher's reply, byte for byte.
    EXPECT_EQ(r.body, *reply);
  }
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
  // endpointURL takes the port as its own argument, so the parsed port 0 becomes 41 in the URL,
  // and the IPv6 host keeps its brackets.
  EXPECT_EQ(endpointURL(*parseListenAddress("[::1]:0"), 41), "http://[::1]:41/mcp");
  // Refused: an empty text, a missing or non-numeric host, an empty or negative port, IPv6 without
  // brackets, brackets with no port, and trailing space.
  for (const char* bad : {"", ":80", "host:80", "127.0.0.1:", "1.2.3.4:-1", "::1:80", "[::1]", "12 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseListenAddress(bad));
  }
  // Spaces are trimmed, empty entries skipped, the host is lowercased and an explicit port kept.
  const auto origins = parseOrigins(" https://A.example ,,http://b.example:8080");
  ASSERT_TRUE(origins);
  EXPECT_EQ(*origins, (std::vector<std::string>{"https://a.example", "http://b.example:8080"}));
  // Each origin must be a scheme and a host with an optional numeric port, and nothing else: no
  // path, no bare host, no empty host.
  for (const char* bad : {"https://a.example/path", "a.example", "https://", "https://a.example:port"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseOrigins(bad));
  }
}

}  // namespace
}  // namespace tl::mcp
