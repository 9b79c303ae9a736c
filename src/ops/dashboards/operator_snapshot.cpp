/*
 * Combines the sales dashboard, the call cleanup plan and the release risk report into one
 * operator snapshot. operatorSnapshot runs the three in that order, stopping at the first error,
 * then passes them by value to combineOperatorSnapshot. That function derives the call-day
 * checklist from the dashboard, overlays the cleanup plan's candidate count and approval text on
 * the dashboard's decision, copies the release flags and picks one next safe action. The input
 * reports are moved into the snapshot only after everything that reads them has run.
 */
#include "ops/dashboards/operator_snapshot.h"

#include "base/text.h"

namespace tl::ops {

OperatorSnapshotReport combineOperatorSnapshot(SalesDashboardReport d, CallsCleanupPlanReport cleanup,
                                               ReleaseRiskReport release) {
  OperatorSnapshotReport r;
  r.header.command = "operator snapshot";
  // The checklist is derived while d is still intact, since d is moved into the snapshot at the
  // end.
  r.call_day_checklist = salesCallDayChecklistFromDashboard(d);
  r.decision = d.decision;
  // The cleanup plan's count replaces the dashboard's, so the action choice below and the
  // top-level output follow the plan.
  r.decision.cleanup_candidates = cleanup.summary.cleanup_candidates;
  if (r.decision.cleanup_approval_text.empty() && cleanup.sql_preview) {
    r.decision.cleanup_approval_text = cleanup.sql_preview->approval_text;
  }
  // Confirmed only when both the dashboard's and the cleanup plan's headers confirm the binding;
  // the release report takes no part.
  r.header.canonical_db_binding_confirmed =
      d.header.canonical_db_binding_confirmed && cleanup.header.canonical_db_binding_confirmed;
  r.frontend_publish_trigger = release.frontend_publish_trigger;
  r.working_tree_dirty = release.working_tree_dirty;
  r.safe_to_push_without_approval = release.safe_to_push_without_approval;
  r.acceleration_plan = d.acceleration_plan;

  // Priority runs: pending cleanup, then any blocked call-day check, then push permission. With
  // two cleanup candidates and three blocked checks, the action is still kApproveCleanupAction.
  // Only when neither applies and pushing is safe does the dashboard's own next safe action pass
  // through.
  if (r.decision.cleanup_candidates > 0) {
    r.next_safe_action = std::string(kApproveCleanupAction);
  } else if (r.call_day_checklist.summary.blocked > 0) {
    r.next_safe_action = r.call_day_checklist.next_safe_action;
  } else if (r.safe_to_push_without_approval) {
    r.next_safe_action = d.next_safe_action;
  } else {
    r.next_safe_action =
        "hold push until explicit approval and required checks pass; continue read-only sales/conversion work";
  }
  // The embedded reports keep their own notes; none are copied up.
  r.header.notes.emplace_back(
      "read-only operator snapshot; no live calls, provider call creation, DB cleanup, push, deploy, or Ads mutation");
  if (r.frontend_publish_trigger) r.header.notes.emplace_back("pushing current stack would trigger frontend publish");
  if (r.working_tree_dirty)
    r.header.notes.emplace_back("working tree has dirty paths; keep release isolation explicit");

  // Moved last because every step above reads d, cleanup or release.
  r.sales_dashboard = std::move(d);
  r.cleanup_plan = std::move(cleanup);
  r.release_risk = std::move(release);
  return r;
}

Result<OperatorSnapshotReport> operatorSnapshot(const Deps& deps, const Context& ctx) {
  auto d = salesDashboard(deps, ctx);
  if (!d) return std::unexpected(d.error());
  auto cleanup = callsCleanupPlan(deps, ctx);
  if (!cleanup) return std::unexpected(cleanup.error());
  auto release = releaseRisk(deps, ctx);
  if (!release) return std::unexpected(release.error());
  return combineOperatorSnapshot(std::move(*d), std::move(*cleanup), std::move(*release));
}

// read_only is always true. The top-level decision fields are the snapshot's combined ones, while
// sales_dashboard keeps the dashboard's own decision, so the two cleanup_candidates values may
// differ.
json::Ordered toJson(const OperatorSnapshotReport& r) {
  json::Ordered j = json::Ordered::object();
  j["command"] = r.header.command;
  j["read_only"] = true;
  j["go_no_go"] = r.decision.go_no_go;
  j["technical_go"] = r.decision.technical_go;
  j["packet_ready"] = r.decision.packet_ready;
  j["cleanup_candidates"] = r.decision.cleanup_candidates;
  addDerivedGateFlags(j, r.header);
  j["frontend_publish_trigger"] = r.frontend_publish_trigger;
  j["working_tree_dirty"] = r.working_tree_dirty;
  j["safe_to_push_without_approval"] = r.safe_to_push_without_approval;
  addApprovalTexts(j, r.decision);
  j["acceleration_plan"] = toJson(r.acceleration_plan);
  j["sales_dashboard"] = toJson(r.sales_dashboard);
  j["cleanup_plan"] = toJson(r.cleanup_plan);
  j["call_day_checklist"] = toJson(r.call_day_checklist);
  j["release_risk"] = toJson(r.release_risk);
  j["next_safe_action"] = r.next_safe_action;
  addNotes(j, r.header.notes);
  return j;
}

// live_calling_allowed and call_create_enabled are printed as constant false. There is one line
// per checklist item in checklist order. The next steps come from the embedded dashboard and
// work_now from the copied plan.
void writeHumanOperatorSnapshot(Writer& w, const OperatorSnapshotReport& r) {
  const auto& c = r.call_day_checklist;
  const salesDecision& d = r.decision;
  std::string out = "operator_snapshot read_only=true go_no_go=" + d.go_no_go +
                    " technical_go=" + boolText(d.technical_go) + " packet_ready=" + boolText(d.packet_ready) +
                    " cleanup_candidates=" + std::to_string(d.cleanup_candidates) +
                    " frontend_publish_trigger=" + boolText(r.frontend_publish_trigger) +
                    " working_tree_dirty=" + boolText(r.working_tree_dirty) +
                    " live_calling_allowed=false call_create_enabled=false safe_to_push_without_approval=" +
                    boolText(r.safe_to_push_without_approval) + " next=" + r.next_safe_action + "\n";
  appendApprovalLines(out, d);
  out += "call_day_ready=" + std::to_string(c.summary.ready) +
         " call_day_blocked=" + std::to_string(c.summary.blocked) +
         " call_day_pending=" + std::to_string(c.summary.pending) + "\n";
  for (const auto& it : c.items) {
    out += "call_day_check=" + it.name + " status=" + it.status + " blocking=" + boolText(it.blocking) +
           " next=" + goQuote(it.next_action) + "\n";
  }
  out += "release_recommendation=" + goQuote(r.release_risk.push_recommendation) + "\n";
  appendNumberedLines(out, "next_step", r.sales_dashboard.next_steps);
  appendNumberedLines(out, "work_now", r.acceleration_plan.work_now);
  w.write(out);
}

}  // namespace tl::ops
