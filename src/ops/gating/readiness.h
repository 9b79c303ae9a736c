// tradeloom sales readiness: the five gates that must be looked at before a batch of live
// sales calls may even be prepared, from the health, calls status and CRM status reports.
// The human approval gate always blocks: no report can grant approval.
#pragma once

#include <string>
#include <vector>

#include "ops/deps.h"
#include "ops/report.h"

namespace tl::ops {

struct salesGate {
  std::string name;
  std::string status;
  bool blocking = false;
  std::string evidence;
  std::string next_action;  // omitted when empty
};

struct SalesReadinessReport {
  ReportHeader header;
  std::vector<salesGate> gates;
  std::string next_safe_action;
};

// "ready" for true, "blocked" for false.
std::string statusFromBool(bool ready);
// `text` when `blocking`, else "".
std::string nextActionIf(bool blocking, std::string_view text);
// The next action of the first blocking gate whose next action is not blank.
std::string firstBlockingNextAction(const std::vector<salesGate>& gates);

// Runs health, calls status and CRM status in this order; fails with the first error.
Result<SalesReadinessReport> salesReadiness(const Deps& deps, const Context& ctx);

json::Ordered toJson(const SalesReadinessReport& r);
void writeHumanSalesReadiness(Writer& w, const SalesReadinessReport& r);

}  // namespace tl::ops
