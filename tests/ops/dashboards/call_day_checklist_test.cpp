// The call-day checklist derived from dashboards, and the command against the private server.
#include "ops/dashboards/call_day_checklist.h"

#include "support/clock.h"
#include "support/sales_db.h"

namespace tl::ops {
namespace {

// Builds a dashboard in memory. go_no_go is derived from the go flag, and cleanup_readiness
// defaults to ready, so only an explicit override makes the cleanup plan read as unread. The
// canonical binding is left at its default.
SalesDashboardReport checklistDashboard(int cleanup, bool go, bool packetReady, int ready, bool windowOpen) {
  SalesDashboardReport d;
  d.decision.go_no_go = go ? "technical_go_human_approval_required" : "no_go";
  d.decision.cleanup_candidates = cleanup;
  d.decision.cleanup_readiness = "ready";
  d.decision.technical_go = go;
  d.decision.packet_ready = packetReady;
  d.decision.ready_for_approval = ready;
  d.call_window.window_open = windowOpen;
  d.call_window.window_status = windowOpen ? "open" : "closed";
  d.call_window.next_window_start = "2026-07-16T09:00:00-07:00";
  d.call_window.next_window_end = "2026-07-16T16:30:00-07:00";
  return d;
}

// Flattens the items to name=status pairs, each followed by a space. A trailing "!" marks a
// blocking item, so one string captures order, status and blocking together.
std::string statuses(const SalesCallDayChecklistReport& r) {
  std::string s;
  for (const auto& it : r.items) s += it.name + "=" + it.status + (it.blocking ? "!" : "") + " ";
  return s;
}

// Each case checks that ready, blocked and pending add up to the seven checks. All clear gives
// 6+0+1, and the nothing-clear case gives 2+5+0.
TEST(CallDayChecklist, ChecksAndCountsFromTheDashboard) {
  struct Case {
    std::string name;
    SalesDashboardReport d;
    std::string statuses;
    int64_t ready, blocked, pending;
    std::string next;
  } cases[] = {
      {"all clear", checklistDashboard(0, true, true, 5, true),
       "local_cleanup=ready technical_go=ready approved_packet=ready california_window=ready outcome_logging=ready "
       "no_auto_actions=ready explicit_batch_approval=pending_approval! ",
       6, 0, 1, "request exact batch approval text; do not create calls until approval is present"},
      {"only the window closed", checklistDashboard(0, true, true, 5, false),
       "local_cleanup=ready technical_go=ready approved_packet=ready california_window=blocked! outcome_logging=ready "
       "no_auto_actions=ready explicit_batch_approval=blocked! ",
       5, 2, 0, "clear blocked checklist items before requesting final batch approval; no dialing"},
      {"cleanup plan not read, all else clear",
       [] {
         SalesDashboardReport d = checklistDashboard(0, true, true, 5, true);
         d.decision.cleanup_readiness = "unknown";
         return d;
       }(),
       "local_cleanup=blocked! technical_go=ready approved_packet=ready california_window=ready outcome_logging=ready "
       "no_auto_actions=ready explicit_batch_approval=blocked! ",
       5, 2, 0, "clear blocked checklist items before requesting final batch approval; no dialing"},
      {"nothing clear", checklistDashboard(3, false, true, 4, false),
       "local_cleanup=blocked! technical_go=blocked! approved_packet=blocked! california_window=blocked! "
       "outcome_logging=ready no_auto_actions=ready explicit_batch_approval=blocked! ",
       2, 5, 0, "clear blocked checklist items before requesting final batch approval; no dialing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = salesCallDayChecklistFromDashboard(c.d);
    EXPECT_EQ(statuses(r), c.statuses);
    EXPECT_EQ(r.summary.ready, c.ready);
    EXPECT_EQ(r.summary.blocked, c.blocked);
    EXPECT_EQ(r.summary.pending, c.pending);
    EXPECT_EQ(r.summary.total_checks, 7);
    EXPECT_EQ(r.next_safe_action, c.next);
  }
  // The item order is fixed: cleanup, technical_go, packet, window, outcome logging, no auto
  // actions, batch approval. That order lets the test index evidence and next_action by position.
  const auto worst = salesCallDayChecklistFromDashboard(checklistDashboard(3, false, true, 4, false));
  EXPECT_EQ(worst.items[0].evidence, "cleanup_candidates=3");
  EXPECT_EQ(worst.items[2].evidence, "packet_ready=true ready_for_approval=4");
  EXPECT_EQ(worst.items[3].next_action, "wait for 2026-07-16T09:00:00-07:00 to 2026-07-16T16:30:00-07:00");
  EXPECT_EQ(worst.items[4].evidence, "outcome_rules=7 followup_send_enabled=false");
}

TEST(CallDayChecklist, JsonAndHumanForms) {
  const auto r = salesCallDayChecklistFromDashboard(checklistDashboard(0, true, true, 5, true));
  // The compact JSON keeps field order. The binding reads false because the in-memory dashboard
  // never confirms it.
  const std::string j = json::compact(toJson(r)).value();
  EXPECT_TRUE(
      j.starts_with(R"({"command":"sales call-day-checklist","read_only":true,)"
                    R"("go_no_go":"technical_go_human_approval_required","technical_go":true,"packet_ready":true,)"
                    R"("ready_for_approval":5,"cleanup_candidates":0,"canonical_db_binding_confirmed":false,)"
                    R"("live_calling_allowed":false,"prospect_calling_allowed":false,"call_create_enabled":false,)"
                    R"("call_window":{)"))
      << j;
  // Checking the tail pins the last item, the summary, the six required commands, the next safe
  // action and the single read-only note.
  EXPECT_TRUE(j.ends_with(
      R"({"name":"explicit_batch_approval","status":"pending_approval","blocking":true,)"
      R"("evidence":"future_batch_approval_text required","next_action":"request exact future_batch_approval_text )"
      R"(from the owner; do not create calls from this checklist"}],"summary":{"ready":6,"blocked":0,"pending":1,)"
      R"("total_checks":7},"required_commands":["tradeloom operator snapshot","tradeloom calls status",)"
      R"("tradeloom sales dashboard","tradeloom sales call-window","tradeloom sales briefing",)"
      R"("tradeloom sales outcome-guide"],"next_safe_action":"request exact batch approval text; do not create )"
      R"(calls until approval is present","notes":["read-only call-day checklist; no calls, cleanup writes, )"
      R"(provider writes, Ads mutation, push, or deploy"]})"))
      << j;
  StringWriter w;
  writeHumanSalesCallDayChecklist(w, r);
  // The first human line repeats the header gates and adds the blocked and pending counts from the
  // summary.
  EXPECT_EQ(w.text.substr(0, w.text.find('\n') + 1),
            "sales_call_day_checklist read_only=true go_no_go=technical_go_human_approval_required technical_go=true "
            "packet_ready=true ready=5 cleanup_candidates=0 window=open window_open=true blocked=0 pending=1 "
            "live_calling_allowed=false call_create_enabled=false next=request exact batch approval text; do not "
            "create calls until approval is present\n");
  // Each check gets its own line with status, blocking flag, quoted evidence and quoted next
  // action.
  EXPECT_NE(w.text.find("\ncheck=local_cleanup status=ready blocking=false evidence=\"cleanup_candidates=0\" "
                        "next=\"rerun calls status before requesting approval\"\n"),
            std::string::npos);
}

class CallDayChecklistTest : public test::SalesDbTest {};

TEST_F(CallDayChecklistTest, TheCommandDerivesItFromAFreshDashboard) {
  // A weekday mid-morning in California with five clean leads gives the all-clear shape: 6 ready,
  // 1 pending.
  fixTime(test::utc(2026, 7, 15, 17, 0));
  cleanLeads("Lead", 5);
  const auto r = test::runCommand(cli(), {"sales", "call-day-checklist"});
  EXPECT_EQ(r.code, 0);
  const json::Value j = json::parse(r.out).value();
  EXPECT_EQ(j["summary"], json::Value::parse(R"({"ready":6,"blocked":0,"pending":1,"total_checks":7})"));
  EXPECT_EQ(j["call_window"]["window_open"], true);
  // The command path confirms the canonical binding, unlike a dashboard built in memory.
  EXPECT_EQ(j["canonical_db_binding_confirmed"], true);
  // An unconfirmed binding makes this command exit 2, the same exit code the other sales commands
  // in these tests use for it.
  EXPECT_EQ(test::runCommand(unconfirmedCli(), {"sales", "call-day-checklist"}).code, 2);
}

// A cleanup count nobody read is no evidence of a clean queue: with the database unreachable the
// cleanup check blocks, saying the cleanup readout is unavailable.
TEST_F(CallDayChecklistTest, AnUnreadCleanupPlanBlocksTheCleanupCheck) {
  fixTime(test::utc(2026, 7, 15, 17, 0));
  // The unreachable database does not fail the command; it still exits 0 and prints the checklist.
  const auto r = test::runCommand(unreachableCli(), {"sales", "call-day-checklist"});
  EXPECT_EQ(r.code, 0);
  const json::Value j = json::parse(r.out).value();
  EXPECT_EQ(j["items"][0], json::Value::parse(R"({"name":"local_cleanup","status":"blocked","blocking":true,)"
                                              R"("evidence":"cleanup candidates unavailable: cleanup plan )"
                                              R"(readiness=unknown","next_action":"restore tradeloom calls )"
                                              R"(cleanup-plan readout before judging local cleanup; no dialing"})"))
      << r.out;
  // Because the cleanup check blocks, the final batch approval item is blocked too, not pending.
  EXPECT_EQ(j["items"][6]["status"], "blocked");
}

}  // namespace
}  // namespace tl::ops
