// tradeloom sales acceleration-plan: the dashboard's no-dial revenue work plan with the gate
// summary it was made from.
#pragma once

#include "ops/dashboards/dashboard.h"

namespace tl::ops {

struct SalesAccelerationReport {
  DerivedHeader header;
  salesDecision decision;  // the dashboard's; its approval texts are not written
  SalesCallWindowReport call_window;
  salesAccelerationPlan acceleration_plan;
  std::string next_safe_action;
};

// Runs the dashboard; fails only when it fails.
Result<SalesAccelerationReport> salesAcceleration(const Deps& deps, const Context& ctx);

json::Ordered toJson(const SalesAccelerationReport& r);
void writeHumanSalesAcceleration(Writer& w, const SalesAccelerationReport& r);

}  // namespace tl::ops
