// The service endpoints, the readiness cache, the metrics' text and the access log line, in
// process. The text exposition is held against prometheus-cpp's own serializer.
#include "mcp/http_service.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "mcp/access_log.h"
#include "mcp/metrics.h"
#include "mcp/server.h"
#include "mcp/texts.h"

namespace tl::mcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Splits on line feeds and sorts, so two expositions compare as sets of lines whatever order their
// samples come in; getline drops each line feed, and empty text yields no lines.
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Builds every family kind, renders it with textExposition, then rebuilds the same samples in a
// prometheus-cpp Registry and requires both serializers to emit the same set of lines.
TEST(Metrics, TextIsWhatPrometheusCppWritesForTheSameFamilies) {
  // Label values a client could influence only through the fixed sets, and yet escaped: a
  // backslash, a quote and a line feed.
  Metrics m;
  m.connectionAccepted();
  // Three requests start and three end below, so the in-flight gauge must read 0 when the text is
  // checked.
  for (int i = 0; i < 3; ++i) m.requestStarted();
  // An empty tool leaves the method empty, so that request is not a tools/call; budgetSpent copies
  // toolError, so the single tool error is also the single spent budget.
  const auto request = [](std::string_view tool, int status, bool toolError, std::optional<double> seconds) {
    Metrics::Request r;
    r.method = tool.empty() ? "" : "tools/call";
    r.tool = tool;
    r.status = status;
    r.toolError = toolError;
    r.budgetSpent = toolError;
    r.toolSeconds = seconds;
    return r;
  };
  // 0.02 s falls in the 0.025 bucket and 31.5 s falls past 30 but within 60, so the cumulative
  // counts are 1 at le="0.025", 1 at le="30" and 2 at le="60".
  m.requestEnded(request("search_products", 200, false, 0.02));
  m.requestEnded(request("search_products", 200, true, 31.5));
  // With no tool seconds, the 404 adds to the request counters but to no duration histogram.
  m.requestEnded(request("", 404, false, std::nullopt));
  std::vector<MetricFamily> families = m.families({.sessions = 7});
  // A hand-made gauge whose label value holds a quote, a backslash and a line feed, with values
  // 1/3 and 1e21, so escaping and number formatting are held against the library as well.
  MetricFamily odd;
  odd.name = "tradeloom_mcp_escapes";
  odd.help = "Escapes";
  odd.type = MetricFamily::Type::kGauge;
  odd.samples.push_back({.labels = {{"v", "a\"b\\c\nd"}}, .value = 1.0 / 3});
  odd.samples.push_back({.labels = {{"v", "big"}}, .value = 1e21});
  families.push_back(odd);
  const std::string ours = textExposition(families);

  prometheus::Registry registry;
  for (const auto& f : families) {
    if (f.type == MetricFamily::Type::kCounter) {
      auto& fam = prometheus::BuildCounter().Name(f.name).Help(f.help).Register(registry);
      for (const auto& s : f.samples) {
        // A new library counter starts at zero, so incrementing by the sample value reproduces it.
        fam.Add(prometheus::Labels(s.labels.begin(), s.labels.end())).Increment(s.value);
      }
    } else if (f.type == MetricFamily::Type::kGauge) {
      auto& fam = prometheus::BuildGauge().Name(f.name).Help(f.help).Register(registry);
      for (const auto& s : f.samples) fam.Add(prometheus::Labels(s.labels.begin(), s.labels.end())).Set(s.value);
    } else {
      auto& fam = prometheus::BuildHistogram().Name(f.name).Help(f.help).Register(registry);
      // The same bounds as kLatencyBuckets, so the le labels of both texts match.
      const prometheus::Histogram::BucketBoundaries bounds(kLatencyBuckets.begin(), kLatencyBuckets.end());
      for (const auto& s : f.samples) {
        auto& h = fam.Add(prometheus::Labels(s.labels.begin(), s.labels.end()), bounds);
        // Our samples hold cumulative counts while ObserveMultiple takes per-bucket counts, so
        // each bucket is the difference from the one before; the extra slot is +Inf. Example:
        // cumulative 1 at 0.025 and 2 at 60 give 1 in the 0.025 slot, 1 in the 60 slot and 0
        // elsewhere.
        std::vector<double> perBucket(kLatencyBuckets.size() + 1, 0);
        uint64_t before = 0;
        for (size_t i = 0; i < kLatencyBuckets.size(); ++i) {
          perBucket[i] = static_cast<double>(s.buckets[i] - before);
          before = s.buckets[i];
        }
        // The +Inf slot gets whatever the total count holds beyond the last finite bound.
        perBucket.back() = static_cast<double>(s.count - before);
        h.ObserveMultiple(perBucket, s.sum);
      }
    }
  }
  std::ostringstream theirs;
  prometheus::TextSerializer().Serialize(theirs, registry.Collect());
  // The library orders the samples of a family as its hash map holds them; line for line the
  // texts are the same.
  EXPECT_EQ(sortedLines(ours), sortedLines(theirs.str())) << ours << "\n---\n" << theirs.str();
  // Status 200 with a tool error is labelled tool_error, not ok.
  EXPECT_NE(ours.find(R"(tradeloom_mcp_requests_total{method="tools/call",outcome="tool_error",status="200",)"
                      R"(tool="search_products"} 1)"),
            std::string::npos)
      << ours;
  EXPECT_NE(ours.find("tradeloom_mcp_requests_in_flight 0\n"), std::string::npos);
  EXPECT_NE(ours.find("tradeloom_mcp_time_budgets_spent_total 1\n"), std::string::npos);
  EXPECT_NE(ours.find(R"(tradeloom_mcp_tool_call_duration_seconds_bucket{tool="search_products",le="0.025"} 1)"),
            std::string::npos);
  EXPECT_NE(ours.find(R"(tradeloom_mcp_tool_call_duration_seconds_bucket{tool="search_products",le="30"} 1)"),
            std::string::npos);
  EXPECT_NE(ours.find(R"(tradeloom_mcp_tool_call_duration_seconds_bucket{tool="search_products",le="60"} 2)"),
            std::string::npos);
}

// Free text from a request is mapped onto a small label set, so no client value can add a new time
// series.
TEST(Metrics, LabelsAreAFixedSet) {
  struct Case {
    bool decodable;
    std::string method, tool;
    std::string_view wantMethod, wantTool;
  } cases[] = {
      {true, "tools/call", "get_sales_dashboard", "tools/call", "get_sales_dashboard"},
      {true, "tools/call", "create_checkout_session", "tools/call", "create_checkout_session"},
      {true, "tools/call", std::string(5000, 'x'), "tools/call", "other"},
      {true, "resources/list", "", "other", ""},
      {true, "ping", "search_products", "ping", ""},
      {false, "tools/call", "search_products", "", ""},
  };
  // Rows: an undecodable body gives empty method and tool, an unknown or oversized tool becomes
  // "other", an unknown method becomes "other", and a tool named under a method other than
  // tools/call is dropped.
  for (const auto& c : cases) {
    // Only the first 30 characters of the tool go into the trace, keeping the 5000-character case
    // readable.
    SCOPED_TRACE(c.method + " " + c.tool.substr(0, 30));
    const std::string_view method = methodLabel(c.decodable, c.method);
    EXPECT_EQ(method, c.wantMethod);
    // toolLabel is given the already mapped method label, not the raw method.
    EXPECT_EQ(toolLabel(method, c.tool), c.wantTool);
  }
  EXPECT_EQ(outcomeLabel(200, false, false), "ok");
  EXPECT_EQ(outcomeLabel(200, false, true), "tool_error");
  // A protocol error wins over the status, whether 200 or 400.
  EXPECT_EQ(outcomeLabel(200, true, false), "protocol_error");
  EXPECT_EQ(outcomeLabel(400, true, false), "protocol_error");
  EXPECT_EQ(outcomeLabel(429, false, false), "refused");
}

// A readiness whose checks are held until the test runs them, on a clock the test moves.
struct ReadyFixture {
  // Fixed at construction; only the tests move it, so freshness depends on nothing but explicit
  // steps.
  Clock::time_point now = Clock::now();
  std::vector<std::function<void()>> queued;
  std::string reason;  // of the next check
  std::vector<std::string> logged;
  // The check reports failure when reason is non-empty, and only then adds a detail; spawn queues
  // the job instead of running it, so a check ends only when the test calls runChecks.
  Readiness readiness{ReadinessOptions{
      .check = [this](const Context&) { return ReadyCheck{reason, reason.empty() ? "" : "detail"}; },
      .spawn = [this](std::function<void()> job) { queued.push_back(std::move(job)); },
      .now = [this] { return now; },
      .log = [this](std::string_view l) { logged.emplace_back(l); },
  }};
  // Moving the queue out first means a job that queues another check leaves it for the next call;
  // clear puts the moved-from vector in a known empty state.
  void runChecks() {
    auto jobs = std::move(queued);
    queued.clear();
    for (auto& j : jobs) j();
  }
};

TEST(Readiness, OneCheckAtATimeCachedForTenSeconds) {
  ReadyFixture f;
  const Context ctx = Context::background();
  // Before the first check has ended: not ready, and however many probes come, one check.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(f.readiness.probe(ctx).ready);
  // Five probes while the first check is pending still started only one.
  EXPECT_EQ(f.readiness.checks(), 1u);
  EXPECT_EQ(f.readiness.probe(ctx).reason, "the commerce service has not been checked yet");
  f.runChecks();
  // The outcome is now cached, so further probes start no check.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(f.readiness.probe(ctx).ready);
  EXPECT_EQ(f.readiness.checks(), 1u);
  // Past the ten seconds, the next probe starts a check and is answered with the last outcome.
  f.now += kReadyFresh + 1s;
  f.reason = "the commerce service answered HTTP 503";
  // A stale cache answers with the last outcome while the one new check waits, which is why two
  // probes leave the count at 2.
  EXPECT_TRUE(f.readiness.probe(ctx).ready);
  EXPECT_TRUE(f.readiness.probe(ctx).ready);
  EXPECT_EQ(f.readiness.checks(), 2u);
  f.runChecks();
  const auto down = f.readiness.probe(ctx);
  EXPECT_FALSE(down.ready);
  EXPECT_EQ(down.reason, "the commerce service answered HTTP 503");
  // The log hears of each change once.
  f.now += kReadyFresh + 1s;
  // A third check fails with the same reason, so it must add no log line.
  f.readiness.probe(ctx);
  f.runChecks();
  // Exactly one line for the first success and one for the failure, with the detail appended.
  EXPECT_EQ(f.logged, (std::vector<std::string>{"readiness: the commerce service answers",
                                                "readiness: the commerce service answered HTTP 503: detail"}));
}

// A GET from the given peer with a loopback Host header; extra headers are appended after Host.
HttpRequest probe(std::string path, std::string peer = "127.0.0.1", std::vector<std::pair<std::string, std::string>> h = {}) {
  HttpRequest r;
  r.method = "GET";
  r.path = std::move(path);
  r.peer = std::move(peer);
  r.headers = {{"Host", "127.0.0.1:8080"}};
  r.headers.insert(r.headers.end(), h.begin(), h.end());
  return r;
}

TEST(HttpService, ProbesAndWhoMayReadTheMetrics) {
  ReadyFixture f;
  // Loopback mode, one extra address allowed to read metrics, and a metrics callback with fixed
  // text.
  HttpService service({.loopback = true, .metricsAllowed = {"192.0.2.7"}, .metrics = [] { return std::string("m\n"); }},
                      f.readiness);
  const Context ctx = Context::background();
  // /mcp is not one of the service's paths, so answer returns nothing and leaves the request to
  // other handling.
  EXPECT_FALSE(service.answer(probe("/mcp"), ctx));
  struct Case {
    std::string what;
    HttpRequest req;
    int status;
    std::string body;
  } cases[] = {
      {"liveness", probe("/healthz"), 200, "ok\n"},
      {"a foreign Host", [] {
         auto r = probe("/healthz");
         // Replacing all headers drops the loopback Host, which draws a JSON-RPC error with 403.
         r.headers = {{"Host", "evil.example"}};
         return r;
       }(), 403, R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Host must name a loopback address"}})"},
      {"a POST", [] {
         auto r = probe("/readyz");
         r.method = "POST";
         return r;
       }(), 405, "method not allowed: GET or HEAD\n"},
      {"metrics, locally", probe("/metrics"), 200, "m\n"},
      {"metrics through a proxy", probe("/metrics", "127.0.0.1", {{"X-Forwarded-For", "198.51.100.1"}}), 403,
       "metrics are served only to local clients\n"},
      {"metrics from another address", probe("/metrics", "198.51.100.1"), 403,
       "metrics are served only to local clients\n"},
      {"metrics from an address allowed", probe("/metrics", "192.0.2.7"), 200, "m\n"},
      {"metrics for the allowed address through a proxy",
       probe("/metrics", "127.0.0.1", {{"X-Forwarded-For", "192.0.2.7"}}), 200, "m\n"},
  };
  // Each case path is a service path, so an empty answer stops the case through ASSERT.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = service.answer(c.req, ctx);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  const auto metrics = service.answer(probe("/metrics"), ctx);
  // The Prometheus text format's content type, version 0.0.4.
  EXPECT_EQ(metrics->contentType, "text/plain; version=0.0.4; charset=utf-8");
  // Readiness through the service; from the stop on, neither probe says yes.
  EXPECT_EQ(service.answer(probe("/readyz"), ctx)->status, 503);
  f.runChecks();
  EXPECT_EQ(service.answer(probe("/readyz"), ctx)->body, "ready\n");
  // After stopping, liveness also answers 503 with "stopping".
  service.stopping();
  EXPECT_EQ(service.answer(probe("/healthz"), ctx)->status, 503);
  EXPECT_EQ(service.answer(probe("/healthz"), ctx)->body, "stopping\n");
  EXPECT_EQ(service.answer(probe("/readyz"), ctx)->status, 503);
  // Entries are trimmed of spaces, an empty trailing entry is skipped, and IPv6 is accepted.
  EXPECT_EQ(parseAddresses(" 192.0.2.7, ::1 ,").value(), (std::vector<std::string>{"192.0.2.7", "::1"}));
  // A CIDR range is rejected, with the text quoted in the error.
  EXPECT_EQ(parseAddresses("10.0.0.0/8").error().text, "\"10.0.0.0/8\" is not an IP address");
}

TEST(AccessLog, OneJsonLineWithinItsBounds) {
  const SessionTagger tagger;
  const std::string sid = "0123456789abcdef0123456789abcdef";
  const std::string tag = tagger.tag(sid);
  // A tag is 8 lowercase hex digits and is the same for the same session id within one tagger.
  EXPECT_TRUE(std::regex_match(tag, std::regex("[0-9a-f]{8}"))) << tag;
  EXPECT_EQ(tagger.tag(sid), tag);
  EXPECT_NE(SessionTagger().tag(sid), tag);  // another process's salt
  // No session id gives no tag.
  EXPECT_EQ(tagger.tag(""), "");

  const auto when = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s + 89ms;
  // A path with a quote, a line feed, an invalid UTF-8 byte and 1000 filler bytes, to test
  // escaping, repair and truncation together.
  const std::string hostile = "/a\"b\n\xff<" + std::string(1000, 'p');
  const std::string line = accessLogLine({.time = when,
                                          .remote = "127.0.0.1",
                                          .forwardedFor = "203.0.113.9",
                                          .method = "POST",
                                          .path = hostile,
                                          .rpcMethod = "tools/call",
                                          .tool = "search_products",
                                          .status = 200,
                                          .seconds = 0.0123456,
                                          .bytesIn = 10,
                                          .bytesOut = 20,
                                          .session = tag});
  // Whatever the path holds, the record is one JSON line under 4096 bytes.
  ASSERT_TRUE(line.ends_with("}\n"));
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_LT(line.size(), 4096u);
  const auto doc = nlohmann::json::parse(line);
  EXPECT_EQ(doc["time"], "2026-03-04T05:06:07.089Z");
  EXPECT_EQ(doc["remote"], "127.0.0.1");
  EXPECT_EQ(doc["forwarded_for"], "203.0.113.9");
  // The path is cut so that at most 260 bytes survive decoding.
  EXPECT_EQ(doc["path"].get<std::string>().size() <= 256 + 4, true);
  // The quote and line feed come back after JSON decoding, so they were escaped; the 0xff byte
  // became U+FFFD, bytes EF BF BD.
  EXPECT_TRUE(doc["path"].get<std::string>().starts_with("/a\"b\n\xef\xbf\xbd<ppp"));
  EXPECT_EQ(doc["status"], 200);
  // 0.0123456 s is 12.3456 ms, rounded to three decimals as 12.346.
  EXPECT_DOUBLE_EQ(doc["duration_ms"].get<double>(), 12.346);
  EXPECT_EQ(doc["bytes_in"], 10);
  EXPECT_EQ(doc["bytes_out"], 20);
  EXPECT_EQ(doc["session"], tag);
  // A record holding only time, remote and status, as for a request whose head was never read.
  AccessRecord unread;
  unread.time = when;
  unread.remote = "::1";
  unread.status = 431;
  const auto bare = nlohmann::json::parse(accessLogLine(unread));
  for (const char* k : {"forwarded_for", "method", "path", "rpc_method", "tool", "session"}) {
    // Absent fields are written as JSON null, not as empty strings.
    EXPECT_TRUE(bare[k].is_null()) << k;
  }
}

// A standard error nobody reads (a writer that blocks) never holds up who adds a line: past the
// queue's bound lines are dropped, and the writer says how many once it catches up.
TEST(AccessLog, AnUnreadStandardErrorHoldsUpNoRequest) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> written;
  {
    // The sink blocks every call until open is set, standing in for a standard error that nobody
    // reads.
    AccessLogWriter writer([&](std::string_view line) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      written.emplace_back(line);
    });
    const std::string line(1000, 'x');
    for (int i = 0; i < 3000; ++i) writer.add(line + "\n");  // 3 MB: three times the bound
    {
      // Setting open under the mutex, then notifying, lets the blocked sink see the change.
      const std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }  // the writer's end writes what is queued
  ASSERT_FALSE(written.empty());
  EXPECT_LT(written.size(), 3000u);
  const std::string& last = written.back();
  // After catching up, the writer's final line reports how many lines were dropped.
  EXPECT_TRUE(last.starts_with("access log: ") && last.ends_with(" lines dropped\n")) << last;
  // Skips the 12-character "access log: " prefix; stoul stops at the space before "lines".
  const size_t dropped = std::stoul(last.substr(12));
  // Each added line was either written or counted as dropped.
  EXPECT_EQ(written.size() - 1 + dropped, 3000u);
}

TEST(RemoteSessionTexts, SayWhatIsTrueForTheSessionAndLeaveTheOthersAsTheyWere) {
  Config cfg;
  cfg.APIKey = "tl_sandbox_key";
  cfg.Sandbox = true;
  cfg.Version = "t";
  // Sends an initialize request and returns the instructions text from its result.
  const auto instructions = [](const Server& s) {
    const auto reply = s.handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    return nlohmann::json::parse(*reply)["result"]["instructions"].get<std::string>();
  };
  const std::string local = instructions(New(cfg).value());
  EXPECT_TRUE(local.starts_with(texts::kSandboxInstructionsHead)) << local;
  // A remote session swaps the sandbox instructions' head for the remote one.
  cfg.RemoteSession = true;
  const std::string remote = instructions(New(cfg).value());
  EXPECT_TRUE(remote.starts_with(texts::kRemoteSandboxInstructionsHead)) << remote;
  EXPECT_NE(remote.find("READ-ONLY SANDBOX"), std::string::npos);
  // The remote text must not mention an API key to set or a restart, which a remote client cannot
  // act on.
  EXPECT_EQ(remote.find("no TRADELOOM_API_KEY"), std::string::npos);
  EXPECT_EQ(remote.find("restart"), std::string::npos);

  const auto toolText = [](const Server& s) {
    const auto env = s.callTool(Context::background(), "get_sales_dashboard", nullptr);
    return env["structuredContent"]["error"].get<std::string>();
  };
  // Without the sandbox, the dashboard tool is simply unavailable.
  cfg.Sandbox = false;
  EXPECT_EQ(toolText(New(cfg).value()), "tool \"get_sales_dashboard\" is not available on this server");
  // RemoteSession is still set here, so with operator tools local only the error names the reason
  // instead.
  cfg.OperatorToolsLocalOnly = true;
  EXPECT_EQ(toolText(New(cfg).value()),
            "tool \"get_sales_dashboard\" is served only to local sessions: operator tools are for clients on the "
            "server's own machine, not through a proxy");
}

}  // namespace
}  // namespace tl::mcp
