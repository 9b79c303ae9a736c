/*
 * Counts what the HTTP transport serves and writes those counts as Prometheus text at each scrape.
 * requestEnded keeps two maps under one mutex: request counts keyed by their whole label set, and
 * latency buckets keyed by tool. The connection, in-flight and time-budget counters are relaxed
 * atomics that are never locked. families() copies the locked maps into MetricFamily values,
 * turning each tool's per-bucket counts into cumulative ones, and adds gauges and upstream failure
 * counts read at that moment; textExposition then serialises the families in order. The label
 * helpers keep each label value within a fixed set by mapping anything unrecognised to "other".
 */
#include "mcp/metrics.h"

#include <cmath>
#include <cstdio>

#include "base/upstream.h"
#include "commerce/checkout_tools.h"
#include "mcp/catalogue.h"

namespace tl::mcp {

namespace {

// The JSON-RPC methods the dispatcher answers, and the notifications clients send.
constexpr std::string_view kMethods[] = {"initialize", "notifications/initialized", "ping", "tools/list",
                                         "tools/call", "notifications/cancelled"};

// A name is known when it is an operator tool, a checkout tool or one of the read tools; only such
// names reach the metrics as label values, so a client cannot add series by inventing tool names.
bool knownTool(std::string_view name) {
  if (isOperatorTool(name) || commerce::ToolByName(name)) return true;
  for (const auto& t : readTools()) {
    if (t.name == name) return true;
  }
  return false;
}

// Infinities and NaN get the exposition format's own spellings rather than printf's; every other
// value takes %.16g, so 0.005 is written "0.005" and 1 is written "1".
void appendNumber(std::string& out, double v) {
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%.16g", v);
  out.append(buf, static_cast<size_t>(n));
}

// Escapes only the three characters the format requires inside a quoted label value; every other
// byte is copied unchanged.
void appendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

// name{a="1",b="2"[,le="x"]} value
void appendSample(std::string& out, std::string_view name, const std::map<std::string, std::string>& labels,
                  const std::string* le, double value) {
  out.append(name);
  // Braces appear only when there is a label or an le bound, so the unlabelled gauge samples come
  // out as "name value".
  if (!labels.empty() || le) {
    out.push_back('{');
    bool first = true;
    // std::map iterates its keys in sorted order, so a request sample's labels always come out as
    // method, outcome, status, tool.
    for (const auto& [k, v] : labels) {
      if (!first) out.push_back(',');
      first = false;
      out.append(k).append("=\"");
      appendLabelValue(out, v);
      out.push_back('"');
    }
    // The le bound follows the sorted labels and is not escaped, since it is either a number
    // written by appendNumber or "+Inf".
    if (le) {
      if (!first) out.push_back(',');
      out.append("le=\"").append(*le).push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  appendNumber(out, value);
  out.push_back('\n');
}

MetricFamily newFamily(std::string name, std::string help, MetricFamily::Type type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

MetricFamily singleFamily(std::string name, std::string help, MetricFamily::Type type, double value) {
  MetricFamily f = newFamily(std::move(name), std::move(help), type);
  f.samples.emplace_back().value = value;
  return f;
}

}  // namespace

// Returns the matching kMethods entry rather than the caller's view, so the label outlives the
// request buffer. An undecodable message gives "", a decodable one with an unknown method gives
// "other", and one with an empty method gives "".
std::string_view methodLabel(bool decodable, std::string_view method) {
  if (!decodable) return "";
  for (const auto m : kMethods) {
    if (m == method) return m;
  }
  return method.empty() ? "" : "other";
}

// A known tool's label is the caller's own view, so it lives only as long as the caller's string;
// requestEnded copies it into std::string before storing it.
std::string_view toolLabel(std::string_view method, std::string_view tool) {
  if (method != "tools/call") return "";
  return knownTool(tool) ? tool : "other";
}

// The checks run in priority order: a JSON-RPC error wins over the status, so status 400 with
// rpcError gives "protocol_error". Without one, any status of 400 or more is "refused", and a tool
// error counts only below 400.
std::string_view outcomeLabel(int status, bool rpcError, bool toolError) {
  if (rpcError) return "protocol_error";
  if (status >= 400) return "refused";
  return toolError ? "tool_error" : "ok";
}

std::string textExposition(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    out.append("# HELP ").append(f.name).push_back(' ');
    out.append(f.help).push_back('\n');
    out.append("# TYPE ").append(f.name).push_back(' ');
    out.append(f.type == MetricFamily::Type::kCounter ? "counter"
               : f.type == MetricFamily::Type::kGauge ? "gauge"
                                                      : "histogram")
        .push_back('\n');
    for (const auto& s : f.samples) {
      if (f.type != MetricFamily::Type::kHistogram) {
        appendSample(out, f.name, s.labels, nullptr, s.value);
        continue;
      }
      // A histogram sample becomes its count, its sum, one bucket line per bound in
      // kLatencyBuckets, and the +Inf bucket, which equals the count. s.buckets must already be
      // cumulative, as families() makes them.
      appendSample(out, f.name + "_count", s.labels, nullptr, static_cast<double>(s.count));
      appendSample(out, f.name + "_sum", s.labels, nullptr, s.sum);
      for (size_t i = 0; i < kLatencyBuckets.size(); ++i) {
        std::string le;
        appendNumber(le, kLatencyBuckets[i]);
        appendSample(out, f.name + "_bucket", s.labels, &le, static_cast<double>(s.buckets[i]));
      }
      const std::string inf = "+Inf";
      appendSample(out, f.name + "_bucket", s.labels, &inf, static_cast<double>(s.count));
    }
  }
  return out;
}

// The atomic counters change outside the lock, and the label map is built before mu_ is taken, so
// the lock covers only the two map updates; each distinct combination of the four labels is its
// own series.
void Metrics::requestEnded(const Request& r) {
  inFlight_.fetch_sub(1, std::memory_order_relaxed);
  if (r.budgetSpent) budgetsSpent_.fetch_add(1, std::memory_order_relaxed);
  std::map<std::string, std::string> labels{{"method", std::string(r.method)},
                                            {"tool", std::string(r.tool)},
                                            {"outcome", std::string(outcomeLabel(r.status, r.rpcError, r.toolError))},
                                            {"status", std::to_string(r.status)}};
  const std::lock_guard lock(mu_);
  ++requests_[std::move(labels)];
  // Only tool calls carry toolSeconds. The observation goes into the first bucket whose bound is
  // at least its value, and the counts stay non-cumulative: 0.03 s passes 0.005, 0.01 and 0.025
  // and lands at index 3 (0.05). A value above 300 s fills no bucket but still adds to sum and
  // count, so it shows only in +Inf.
  if (r.toolSeconds) {
    Latency& l = latency_[std::string(r.tool)];
    for (size_t i = 0; i < kLatencyBuckets.size(); ++i) {
      if (*r.toolSeconds <= kLatencyBuckets[i]) {
        ++l.buckets[i];
        break;
      }
    }
    l.sum += *r.toolSeconds;
    ++l.count;
  }
}

// Both maps are copied within one lock scope, so the request counts and latencies form a single
// consistent view; the atomics and the gauges are read afterwards without the lock.
std::vector<MetricFamily> Metrics::families(const Gauges& g) const {
  using Type = MetricFamily::Type;
  std::vector<MetricFamily> out;
  MetricFamily requests = newFamily("tradeloom_mcp_requests_total",
                                 "HTTP requests answered, by JSON-RPC method, tool, outcome and status", Type::kCounter);
  MetricFamily latency = newFamily("tradeloom_mcp_tool_call_duration_seconds",
                                "Time to carry out a tool call, from its request read to its reply made", Type::kHistogram);
  {
    const std::lock_guard lock(mu_);
    for (const auto& [labels, n] : requests_) {
      auto& s = requests.samples.emplace_back();
      s.labels = labels;
      s.value = static_cast<double>(n);
    }
    for (const auto& [tool, l] : latency_) {
      auto& s = latency.samples.emplace_back();
      s.labels = {{"tool", tool}};
      uint64_t cumulative = 0;
      // The running sum turns per-bucket counts into cumulative ones: counts 2, 0, 3 become 2, 2,
      // 5.
      for (size_t i = 0; i < kLatencyBuckets.size(); ++i) s.buckets[i] = cumulative += l.buckets[i];
      s.sum = l.sum;
      s.count = l.count;
    }
  }
  out.push_back(std::move(requests));
  out.push_back(std::move(latency));
  out.push_back(singleFamily("tradeloom_mcp_requests_in_flight", "HTTP requests being read, carried out or answered",
                       Type::kGauge, static_cast<double>(inFlight_.load(std::memory_order_relaxed))));
  out.push_back(singleFamily("tradeloom_mcp_sessions", "Sessions open", Type::kGauge, static_cast<double>(g.sessions)));
  out.push_back(singleFamily("tradeloom_mcp_connections_total", "Connections accepted", Type::kCounter,
                       static_cast<double>(connections_.load(std::memory_order_relaxed))));
  out.push_back(singleFamily("tradeloom_mcp_time_budgets_spent_total", "Tool calls that used up their time budget",
                       Type::kCounter, static_cast<double>(budgetsSpent_.load(std::memory_order_relaxed))));
  MetricFamily upstreams = newFamily("tradeloom_mcp_upstream_failures_total",
                                  "Failures of the services waited on: no answer, a server error, a failed "
                                  "statement or child process",
                                  Type::kCounter);
  // Writes one sample per upstream kind, including kinds with no failures, read from the upstream
  // counters at the scrape.
  for (const auto k : upstream::kKinds) {
    auto& s = upstreams.samples.emplace_back();
    s.labels = {{"kind", std::string(upstream::name(k))}};
    s.value = static_cast<double>(upstream::failures(k));
  }
  out.push_back(std::move(upstreams));
  // The four OAuth families appear only when the caller passes the OAuth mode's counts; otherwise
  // they are absent from the scrape.
  if (g.oauth) {
    const auto n = [](const std::atomic<uint64_t>& a) { return static_cast<double>(a.load(std::memory_order_relaxed)); };
    out.push_back(singleFamily("tradeloom_mcp_oauth_sign_ins_total", "OAuth sign-ins granted", Type::kCounter,
                         n(g.oauth->signIns)));
    out.push_back(singleFamily("tradeloom_mcp_oauth_refused_keys_total",
                         "API keys refused by the commerce service at the sign-in form", Type::kCounter,
                         n(g.oauth->refusedKeys)));
    out.push_back(singleFamily("tradeloom_mcp_oauth_tokens_issued_total", "OAuth token pairs issued", Type::kCounter,
                         n(g.oauth->tokensIssued)));
    out.push_back(singleFamily("tradeloom_mcp_oauth_token_errors_total", "Token requests refused", Type::kCounter,
                         n(g.oauth->tokenErrors)));
  }
  return out;
}

}  // namespace tl::mcp
