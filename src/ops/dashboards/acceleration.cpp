/*
 * Derives the acceleration plan from a single dashboard run. It copies the dashboard's decision,
 * call window, plan, next action and notes, then adds one read-only note. Plan and gate summary
 * therefore come from the same run.
 */
#include "ops/dashboards/acceleration.h"

namespace tl::ops {

Result<SalesAccelerationReport> salesAcceleration(const Deps& deps, const Context& ctx) {
  auto d = salesDashboard(deps, ctx);
  if (!d) return std::unexpected(d.error());
  SalesAccelerationReport r;
  r.header.command = "sales acceleration-plan";
  // Only the canonical binding flag and the notes pass over from the dashboard's header.
  r.header.canonical_db_binding_confirmed = d->header.canonical_db_binding_confirmed;
  r.decision = d->decision;
  r.call_window = d->call_window;
  r.acceleration_plan = d->acceleration_plan;
  r.next_safe_action = d->next_safe_action;
  r.header.notes = d->header.notes;
  r.header.notes.emplace_back(
      "read-only acceleration plan; no calls, provider writes, DB cleanup, push, deploy, or Ads mutation");
  return r;
}

// Writes go_no_go and the decision flags but not the decision's approval texts.
json::Ordered toJson(const SalesAccelerationReport& r) {
  json::Ordered j = json::Ordered::object();
  j["command"] = r.header.command;
  j["go_no_go"] = r.decision.go_no_go;
  addDecisionFlags(j, r.decision);
  addDerivedGateFlags(j, r.header);
  j["call_window"] = toJson(r.call_window);
  j["acceleration_plan"] = toJson(r.acceleration_plan);
  j["next_safe_action"] = r.next_safe_action;
  addNotes(j, r.header.notes);
  return j;
}

void writeHumanSalesAcceleration(Writer& w, const SalesAccelerationReport& r) {
  std::string out = "sales_acceleration " + decisionFields(r.decision) + " " + callWindowFields(r.call_window) +
                    " live_calling_allowed=false call_create_enabled=false next=" + r.next_safe_action + "\n";
  // Plan sections are written in this order, each as numbered lines under its own label.
  appendNumberedLines(out, "work_now", r.acceleration_plan.work_now);
  appendNumberedLines(out, "pre_call_gate", r.acceleration_plan.pre_call_gates);
  appendNumberedLines(out, "owner_action", r.acceleration_plan.owner_actions);
  appendNumberedLines(out, "do_not", r.acceleration_plan.do_not_actions);
  w.write(out);
}

}  // namespace tl::ops
