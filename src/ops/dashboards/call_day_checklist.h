// tradeloom sales call-day-checklist: the dashboard reduced to seven named checks that must
// all clear, in order, before the owner is asked for the exact batch approval.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ops/dashboards/dashboard.h"

namespace tl::ops {

struct salesCallDayChecklistItem {
  std::string name;
  std::string status;  // "ready", "blocked" or "pending_approval"
  bool blocking = false;
  std::string evidence;
  std::string next_action;
};

struct salesCallDayChecklistSummary {
  int64_t ready = 0;
  int64_t blocked = 0;
  int64_t pending = 0;
  int64_t total_checks = 0;
};

struct SalesCallDayChecklistReport {
  DerivedHeader header;
  salesDecision decision;  // the dashboard's; its approval texts are not written
  SalesCallWindowReport call_window;
  std::vector<salesCallDayChecklistItem> items;
  salesCallDayChecklistSummary summary;
  std::vector<std::string> required_commands;
  std::string next_safe_action;
};

// The checklist of a dashboard that has been run already. Reads nothing but a fresh outcome
// guide; cannot fail.
SalesCallDayChecklistReport salesCallDayChecklistFromDashboard(const SalesDashboardReport& d);

// Runs the dashboard; fails only when it fails.
Result<SalesCallDayChecklistReport> salesCallDayChecklist(const Deps& deps, const Context& ctx);

json::Ordered toJson(const SalesCallDayChecklistReport& r);
void writeHumanSalesCallDayChecklist(Writer& w, const SalesCallDayChecklistReport& r);

}  // namespace tl::ops
