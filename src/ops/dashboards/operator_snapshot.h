// tradeloom operator snapshot: the sales dashboard, the call cleanup plan, the call-day
// checklist and the release risk of the working repository in one report, with the flags an
// operator looks at first and one combined next safe action.
#pragma once

#include <string>

#include "ops/calls/cleanup_plan.h"
#include "ops/dashboards/call_day_checklist.h"
#include "ops/dashboards/dashboard.h"
#include "ops/release/release_risk.h"

namespace tl::ops {

struct OperatorSnapshotReport {
  DerivedHeader header;
  // The dashboard's, but for the cleanup candidates, which are the cleanup plan's, and a cleanup
  // approval text taken from the plan's preview when the dashboard has none.
  salesDecision decision;
  bool frontend_publish_trigger = false;
  bool working_tree_dirty = false;
  bool safe_to_push_without_approval = false;
  salesAccelerationPlan acceleration_plan;
  SalesDashboardReport sales_dashboard;
  CallsCleanupPlanReport cleanup_plan;
  SalesCallDayChecklistReport call_day_checklist;
  ReleaseRiskReport release_risk;
  std::string next_safe_action;
};

// The snapshot of three finished reports: the checklist derived from the dashboard, the
// header flags, the approval texts, the combined next safe action and the notes. Pure.
OperatorSnapshotReport combineOperatorSnapshot(SalesDashboardReport dashboard, CallsCleanupPlanReport cleanup,
                                               ReleaseRiskReport release);

// Runs the dashboard, the cleanup plan and the release risk report in this order and combines
// them; fails with the first error.
Result<OperatorSnapshotReport> operatorSnapshot(const Deps& deps, const Context& ctx);

json::Ordered toJson(const OperatorSnapshotReport& r);
void writeHumanOperatorSnapshot(Writer& w, const OperatorSnapshotReport& r);

}  // namespace tl::ops
