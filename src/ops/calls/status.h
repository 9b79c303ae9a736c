// tradeloom calls status: whether the call tables exist, the calls per status, the events,
// and how many calls are still active.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ops/deps.h"
#include "ops/report.h"

namespace tl::ops {

struct CallsStatusReport {
  ReportHeader header;
  struct {
    bool sales_calls = false;
    bool sales_call_events = false;
    bool available = false;
  } tables;
  std::map<std::string, int64_t> counts_by_status;  // omitted when empty
  struct {
    int64_t total_calls = 0;
    int64_t total_events = 0;
    int64_t active_call_count = 0;
    bool cleanup_required = false;
    std::string next_safe_action;  // omitted when empty
  } summary;
};

// Fails only when the configuration cannot be loaded.
Result<CallsStatusReport> callsStatus(const Deps& deps, const Context& ctx);

json::Ordered toJson(const CallsStatusReport& r);
void writeHumanCallsStatus(Writer& w, const CallsStatusReport& r);

}  // namespace tl::ops
