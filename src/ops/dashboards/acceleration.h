// tradeloom sales acceleration-plan: the dashboard's no-dial revenue work plan with the gate
// summary it was made from.
#pragma once

#include "ops/dashboards/dashboard.h"

namespace tl::ops {

struct SalesAccelerationReport {
  ReportHeader header;  // command, binding and notes; the readiness words are not written
  std::string go_no_go;
  bool technical_go = false;
  bool packet_ready = false;
  int64_t ready_for_approval = 0;
  int64_t cleanup_candidates = 0;
  SalesCallWindowReport call_window;
  salesAccelerationPlan acceleration_plan;
  std::string next_safe_action;
};

// Runs the dashboard; fails only when it fails.
Result<SalesAccelerationReport> salesAcceleration(const CLI& cli, const Context& ctx);

json::Ordered toJson(const SalesAccelerationReport& r);
void writeHumanSalesAcceleration(Writer& w, const SalesAccelerationReport& r);

}  // namespace tl::ops
