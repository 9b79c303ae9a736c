// The operator snapshot: how its three reports combine, and the command in a throwaway
// repository against the private server.
#include "ops/dashboards/operator_snapshot.h"

#include "support/sales_db.h"

namespace tl::ops {
namespace {

// Builds a dashboard report that has every go signal set: binding confirmed, technical go with a
// ready packet and cleanup marked ready. Only the call window varies between callers. Its own
// decision.cleanup_candidates is left unset, and the combined check at the end of the first test
// expects the embedded copy to still read 0.
SalesDashboardReport snapshotDashboard(bool windowOpen) {
  SalesDashboardReport d;
  d.header.canonical_db_binding_confirmed = true;
  d.decision.go_no_go = "technical_go_human_approval_required";
  d.decision.technical_go = true;
  d.decision.packet_ready = true;
  d.decision.ready_for_approval = 5;
  d.decision.cleanup_readiness = "ready";
  d.call_window.window_open = windowOpen;
  d.next_safe_action = "the dashboard's action";
  d.next_steps = {"step"};
  d.acceleration_plan.work_now = {"work"};
  return d;
}

// Builds a cleanup plan with the given candidate count. The SQL preview, and with it the approval
// text, exists only when preview is true, so cleanup(0, false) gives a plan with nothing to
// approve.
CallsCleanupPlanReport cleanup(int64_t candidates, bool preview) {
  CallsCleanupPlanReport c;
  c.header.canonical_db_binding_confirmed = true;
  c.summary.cleanup_candidates = candidates;
  if (preview) {
    c.sql_preview.emplace();
    c.sql_preview->approval_text = "approve the cleanup set";
  }
  return c;
}

// The push recommendation follows safe: "push" when safe is true, "hold" when it is false. trigger
// and dirty default to false, so the release adds notes only where a test sets them.
ReleaseRiskReport release(bool safe, bool trigger = false, bool dirty = false) {
  ReleaseRiskReport r;
  r.command = "release risk";
  r.safe_to_push_without_approval = safe;
  r.frontend_publish_trigger = trigger;
  r.working_tree_dirty = dirty;
  r.push_recommendation = safe ? "push" : "hold";
  return r;
}

// Each row sets off one rule on its own, so the rows pin the exact text each rule gives. In the
// last row no rule applies, and the dashboard's own next_safe_action passes through unchanged.
TEST(OperatorSnapshot, TheNextSafeActionFirstMatchWins) {
  struct Case {
    std::string name;
    SalesDashboardReport d;
    CallsCleanupPlanReport c;
    ReleaseRiskReport rel;
    std::string want;
  } cases[] = {
      {"cleanup plan has candidates the dashboard missed", snapshotDashboard(true), cleanup(2, true), release(true),
       "review and approve the exact local cleanup text before rechecking sales go-no-go; no dialing"},
      {"a blocked checklist", snapshotDashboard(false), cleanup(0, false), release(true),
       "clear blocked checklist items before requesting final batch approval; no dialing"},
      {"only approval pending, not safe to push", snapshotDashboard(true), cleanup(0, false), release(false),
       "hold push until explicit approval and required checks pass; continue read-only sales/conversion work"},
      {"only approval pending, safe to push", snapshotDashboard(true), cleanup(0, false), release(true),
       "the dashboard's action"},
  };
  for (auto& c : cases) {
    // Labels any failure with the row's name, because every row shares the one EXPECT_EQ below.
    SCOPED_TRACE(c.name);
    const auto r = combineOperatorSnapshot(c.d, c.c, c.rel);
    EXPECT_EQ(r.next_safe_action, c.want);
  }
  // The combined decision takes its candidate count from the cleanup plan, which is 2 here. The
  // embedded dashboard copy keeps its own 0, so combining does not write back into the report it
  // embeds.
  const auto two = combineOperatorSnapshot(snapshotDashboard(true), cleanup(2, true), release(true));
  EXPECT_EQ(two.decision.cleanup_candidates, 2);
  EXPECT_EQ(two.sales_dashboard.decision.cleanup_candidates, 0);
}

TEST(OperatorSnapshot, ApprovalTextFallsBackToThePreviewAndNotesFollowTheRelease) {
  // The dashboard carries no approval text, so the decision falls back to the preview's text.
  // Setting trigger and dirty each adds one note after the fixed read-only note, in that order.
  auto r = combineOperatorSnapshot(snapshotDashboard(true), cleanup(1, true), release(false, true, true));
  EXPECT_EQ(r.decision.cleanup_approval_text, "approve the cleanup set");
  EXPECT_EQ(r.header.notes,
            (std::vector<std::string>{"read-only operator snapshot; no live calls, provider call creation, DB cleanup, "
                                      "push, deploy, or Ads mutation",
                                      "pushing current stack would trigger frontend publish",
                                      "working tree has dirty paths; keep release isolation explicit"}));
  // When the dashboard already has approval text, that text is used ahead of the preview's text.
  SalesDashboardReport withText = snapshotDashboard(true);
  withText.decision.cleanup_approval_text = "the dashboard's text";
  EXPECT_EQ(combineOperatorSnapshot(withText, cleanup(1, true), release(false)).decision.cleanup_approval_text,
            "the dashboard's text");
  // With no preview and no dashboard text, the JSON has no cleanup_approval_text key at all,
  // rather than an empty string. Only the read-only note remains.
  const auto bare = combineOperatorSnapshot(snapshotDashboard(true), cleanup(0, false), release(false));
  EXPECT_EQ(bare.header.notes.size(), 1u);
  EXPECT_FALSE(json::compact(toJson(bare)).value().contains("cleanup_approval_text"));

  // The human form of the snapshot built at the start of this test. It gives one summary line,
  // then the approval line, the checklist totals (6 ready, 0 blocked, 1 pending), one line per
  // call-day check, the release recommendation, and the next steps and work items numbered from 1.
  StringWriter w;
  writeHumanOperatorSnapshot(w, r);
  EXPECT_EQ(w.text,
            "operator_snapshot read_only=true go_no_go=technical_go_human_approval_required technical_go=true "
            "packet_ready=true cleanup_candidates=1 frontend_publish_trigger=true working_tree_dirty=true "
            "live_calling_allowed=false call_create_enabled=false safe_to_push_without_approval=false next=review and "
            "approve the exact local cleanup text before rechecking sales go-no-go; no dialing\n"
            "cleanup_approval=\"approve the cleanup set\"\n"
            "call_day_ready=6 call_day_blocked=0 call_day_pending=1\n"
            "call_day_check=local_cleanup status=ready blocking=false next=\"rerun calls status before requesting "
            "approval\"\n"
            "call_day_check=technical_go status=ready blocking=false next=\"continue to human approval gate\"\n"
            "call_day_check=approved_packet status=ready blocking=false next=\"keep the five-lead order fixed\"\n"
            "call_day_check=california_window status=ready blocking=false next=\"still require technical_go and "
            "exact human approval\"\n"
            "call_day_check=outcome_logging status=ready blocking=false next=\"use sales outcome-guide immediately "
            "after any real outcome\"\n"
            "call_day_check=no_auto_actions status=ready blocking=false next=\"keep no-dial mode until every gate is "
            "green and explicitly approved\"\n"
            "call_day_check=explicit_batch_approval status=pending_approval blocking=true next=\"request exact "
            "future_batch_approval_text from the owner; do not create calls from this checklist\"\n"
            "release_recommendation=\"hold\"\n"
            "next_step_1=\"step\"\n"
            "work_now_1=\"work\"\n");
}

// The top-level keys follow a fixed order. Each embedded report serializes in its own field order
// rather than being re-sorted: the dashboard starts with command then go_no_go, and the checklist
// with command then read_only.
TEST(OperatorSnapshot, EmbeddedReportsKeepTheirOwnKeyOrder) {
  const auto r = combineOperatorSnapshot(snapshotDashboard(true), cleanup(0, false), release(false));
  // ordered_json keeps keys in the order they were parsed. Plain nlohmann::json would sort them
  // and hide the order under test.
  const auto j = nlohmann::ordered_json::parse(json::compact(toJson(r)).value());
  std::string keys;
  // Every key is followed by a comma, which is why the expected string ends with one.
  for (const auto& [k, v] : j.items()) keys += k + ",";
  EXPECT_EQ(keys,
            "command,read_only,go_no_go,technical_go,packet_ready,cleanup_candidates,canonical_db_binding_confirmed,"
            "live_calling_allowed,prospect_calling_allowed,call_create_enabled,frontend_publish_trigger,"
            "working_tree_dirty,safe_to_push_without_approval,acceleration_plan,sales_dashboard,cleanup_plan,"
            "call_day_checklist,release_risk,next_safe_action,notes,");
  EXPECT_EQ(j["sales_dashboard"].begin().key(), "command");
  EXPECT_EQ(std::next(j["sales_dashboard"].begin()).key(), "go_no_go");
  EXPECT_EQ(j["call_day_checklist"]["command"], "sales call-day-checklist");
  EXPECT_EQ(std::next(j["call_day_checklist"].begin()).key(), "read_only");
}

}  // namespace
}  // namespace tl::ops
