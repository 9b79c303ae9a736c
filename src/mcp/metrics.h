// The HTTP transport's metrics: what the server counts as it serves, and their text for a
// Prometheus scraper (the text exposition format, version 0.0.4). Counting is cheap and safe
// from every thread; the text is made at each scrape, with the values read then (sessions
// open, the OAuth mode's counts, the failures of the services waited on).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/server.h"

namespace tl::mcp {

// Label values are a fixed set, so that no client can make the series grow: a JSON-RPC
// method the server answers, "other" for any other, "" when the request carried no JSON-RPC
// message (a DELETE, a refusal before the body, a body that is not JSON-RPC); likewise a tool
// name the server has, "other", or "".
std::string_view methodLabel(bool decodable, std::string_view method);
std::string_view toolLabel(std::string_view method, std::string_view tool);

// How a request ended: "ok", "tool_error" (a tool call whose result is an error),
// "protocol_error" (a JSON-RPC error reply) or "refused" (the transport's refusal).
std::string_view outcomeLabel(int status, bool rpcError, bool toolError);

// The upper bounds of the tool call latency buckets, in seconds.
inline constexpr std::array<double, 15> kLatencyBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                           2.5,   5,    10,    30,    60,  120, 300};

// One family of the exposition, as the serializer writes it.
struct MetricFamily {
  enum class Type { kCounter, kGauge, kHistogram };
  struct Sample {
    std::map<std::string, std::string> labels;
    double value = 0;  // counters and gauges
    // Histograms: the cumulative count of each bucket of kLatencyBuckets, the sum and count.
    std::array<uint64_t, kLatencyBuckets.size()> buckets{};
    double sum = 0;
    uint64_t count = 0;
  };
  std::string name;
  std::string help;
  Type type = Type::kCounter;
  std::vector<Sample> samples;
};

// The text exposition of `families`: "# HELP" and "# TYPE" before each family's samples;
// label values escaped (backslash, double quote, line feed); numbers as %.16g writes them,
// infinities as +Inf and -Inf; a histogram as its _count, _sum and cumulative _bucket lines
// up to le="+Inf".
std::string textExposition(const std::vector<MetricFamily>& families);

class Metrics {
 public:
  // One request that was answered, as the server saw it.
  struct Request {
    std::string_view method;  // methodLabel()
    std::string_view tool;    // toolLabel()
    int status = 0;
    bool rpcError = false;
    bool toolError = false;
    bool budgetSpent = false;
    std::optional<double> toolSeconds;  // the handling time of a tool call
  };
  // What is read at the scrape.
  struct Gauges {
    size_t sessions = 0;
    const auth::AuthServer::Counts* oauth = nullptr;  // the OAuth mode's, when it is on
  };

  void connectionAccepted() { connections_.fetch_add(1, std::memory_order_relaxed); }
  void requestStarted() { inFlight_.fetch_add(1, std::memory_order_relaxed); }
  // Counts an answered request; every requestStarted() is followed by one requestEnded(), or
  // by requestAborted() when the request is dropped unanswered (the client went away).
  void requestEnded(const Request& r);
  void requestAborted() { inFlight_.fetch_sub(1, std::memory_order_relaxed); }

  std::vector<MetricFamily> families(const Gauges& g) const;
  std::string exposition(const Gauges& g) const { return textExposition(families(g)); }

 private:
  struct Latency {
    std::array<uint64_t, kLatencyBuckets.size()> buckets{};  // not cumulative
    double sum = 0;
    uint64_t count = 0;
  };

  std::atomic<uint64_t> connections_{0};
  std::atomic<int64_t> inFlight_{0};
  std::atomic<uint64_t> budgetsSpent_{0};
  mutable std::mutex mu_;
  std::map<std::map<std::string, std::string>, uint64_t> requests_;
  std::map<std::string, Latency> latency_;  // by tool
};

}  // namespace tl::mcp
