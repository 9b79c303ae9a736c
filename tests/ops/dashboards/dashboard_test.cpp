// sales dashboard: next steps and plan as functions, the report against the private server
// with the clock fixed inside and outside the California window.
#include "ops/dashboards/dashboard.h"

#include "support/clock.h"
#include "support/sales_db.h"

namespace tl::ops {
namespace {

using test::utc;

// Builds a dashboard in memory. The cleanup flag maps to 2 candidates or 0, and the next-window
// strings are fixed so that the window texts can be compared exactly.
SalesDashboardReport dashboard(bool cleanup, bool go, bool packetReady, int ready, bool windowOpen) {
  SalesDashboardReport d;
  d.decision.cleanup_candidates = cleanup ? 2 : 0;
  d.decision.technical_go = go;
  d.decision.packet_ready = packetReady;
  d.decision.ready_for_approval = ready;
  d.call_window.window_open = windowOpen;
  d.call_window.next_window_start = "2026-07-16T09:00:00-07:00";
  d.call_window.next_window_end = "2026-07-16T16:30:00-07:00";
  return d;
}

TEST(DashboardPlan, EverythingGreen) {
  const auto d = dashboard(false, true, true, 5, true);
  // With everything green, only the keep-packet step and the approval request remain.
  EXPECT_EQ(salesDashboardNextSteps(d),
            (std::vector<std::string>{
                "keep the 5-lead packet fixed and do not expand or reorder it",
                "request the exact future_batch_approval_text from the owner before creating any call"}));
  const auto p = salesDashboardAccelerationPlan(d);
  EXPECT_EQ(p.mode, "no_dial_revenue_prep");
  // The fourth work item repeats the fixed-order rule only when the packet is full; a short packet
  // swaps in lead repair.
  EXPECT_EQ(p.work_now, (std::vector<std::string>{
                            "keep the approved California packet fixed and rehearse per-lead objections/disqualifiers",
                            "tighten called-by-tessa landing and follow-up handoff surfaces while dialing is gated",
                            "prepare CRM outcome logging so the first approved call can be classified immediately",
                            "keep the 5-lead order fixed: do not add, reorder, or substitute leads without a new "
                            "packet review"}));
  // With no cleanup candidates and the window open, the cleanup gate and the window gate are both
  // absent, leaving three gates.
  EXPECT_EQ(p.pre_call_gates,
            (std::vector<std::string>{"technical_go must be true",
                                      "call_create_enabled must stay false until exact human approval is present",
                                      "exact future_batch_approval_text must be provided before any call creation"}));
  EXPECT_EQ(p.owner_actions,
            std::vector<std::string>{"review the dashboard blockers before approving any sales action"});
  EXPECT_EQ(p.do_not_actions,
            (std::vector<std::string>{
                "do not create calls from this dashboard", "do not retry or expand the California packet",
                "do not push, deploy, mutate Ads, or write cleanup rows as part of this read-only view"}));
}

TEST(DashboardPlan, NothingGreen) {
  const auto d = dashboard(true, false, false, 3, false);
  // The steps come in a fixed order: cleanup, technical_go, window, packet repair, then the
  // no-dial reminder. The no-dial reminder replaces the approval request whenever any gate is red.
  EXPECT_EQ(salesDashboardNextSteps(d),
            (std::vector<std::string>{
                "review and approve the exact local cleanup text before any new readiness check",
                "rerun tradeloom sales dashboard after blockers clear; continue no-dial mode until technical_go=true",
                "wait for California call window: 2026-07-16T09:00:00-07:00 to 2026-07-16T16:30:00-07:00",
                "repair the sales packet until five approved US leads are ready",
                "do not create calls; prepare follow-up surfaces and observability only"}));
  const auto p = salesDashboardAccelerationPlan(d);
  ASSERT_EQ(p.work_now.size(), 5u);
  EXPECT_EQ(p.work_now[3], "repair lead quality until five approved US leads are ready");
  EXPECT_EQ(p.work_now[4], "improve observability and cleanup evidence instead of attempting calls");
  // The cleanup gate comes first and the window gate last, around the three gates that are always
  // present.
  ASSERT_EQ(p.pre_call_gates.size(), 5u);
  EXPECT_EQ(p.pre_call_gates.front(),
            "local stale-call cleanup must be explicitly approved and applied before readiness recheck");
  EXPECT_EQ(p.pre_call_gates.back(),
            "California call window must be open: next 2026-07-16T09:00:00-07:00 to 2026-07-16T16:30:00-07:00");
  // A cleanup candidate adds the cleanup owner action after the always-present review action.
  EXPECT_EQ(p.owner_actions,
            (std::vector<std::string>{"review the dashboard blockers before approving any sales action",
                                      "approve the exact cleanup_approval_text only if local stale-call cleanup is "
                                      "intended"}));
}

TEST(DashboardPlan, FourReadyLeadsAreNotAFullPacket) {
  // Worked example: with ready=4 and every other gate green, the packet step replaces the
  // keep-packet step. The no-dial reminder replaces the approval request, so no approval is
  // requested for a short packet.
  const auto steps = salesDashboardNextSteps(dashboard(false, true, true, 4, true));
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0], "repair the sales packet until five approved US leads are ready");
  EXPECT_EQ(steps[1], "do not create calls; prepare follow-up surfaces and observability only");
}

class DashboardTest : public test::SalesDbTest {};

TEST_F(DashboardTest, TheCallWindowOfTheClockShapesTheNextSteps) {
  // Five clean leads keep technical_go true in every case, so only the clock changes what the
  // window and the steps report.
  cleanLeads("Lead", 5);
  struct Case {
    std::string name;
    std::chrono::sys_time<std::chrono::microseconds> now;
    bool open;
    std::string now_text, next_start;
  } cases[] = {
      {"summer, inside", utc(2026, 7, 15, 17, 0), true, "2026-07-15T10:00:00-07:00", "2026-07-15T09:00:00-07:00"},
      {"summer, after", utc(2026, 7, 16, 0, 0), false, "2026-07-15T17:00:00-07:00", "2026-07-16T09:00:00-07:00"},
      {"Friday before the spring change", utc(2026, 3, 7, 1, 0), false, "2026-03-06T17:00:00-08:00",
       "2026-03-09T09:00:00-07:00"},
      {"Monday after the spring change", utc(2026, 3, 9, 17, 0), true, "2026-03-09T10:00:00-07:00",
       "2026-03-09T09:00:00-07:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixTime(c.now);
    const auto r = salesDashboard(cli(), Context::background()).value();
    EXPECT_EQ(r.call_window.window_open, c.open);
    EXPECT_EQ(r.call_window.california_now, c.now_text);
    EXPECT_EQ(r.call_window.next_window_start, c.next_start);
    EXPECT_TRUE(r.decision.technical_go);
    // An open window ends the steps with the approval request and leaves three pre-call gates. A
    // closed window puts the wait step first, ends with the no-dial reminder, and appends the
    // window gate.
    if (c.open) {
      EXPECT_EQ(r.next_steps.back(),
                "request the exact future_batch_approval_text from the owner before creating any call");
      EXPECT_EQ(r.acceleration_plan.pre_call_gates.size(), 3u);
    } else {
      EXPECT_EQ(r.next_steps[0],
                "wait for California call window: " + c.next_start + " to " + r.call_window.next_window_end);
      EXPECT_EQ(r.next_steps.back(), "do not create calls; prepare follow-up surfaces and observability only");
      EXPECT_EQ(r.acceleration_plan.pre_call_gates.back(),
                "California call window must be open: next " + c.next_start + " to " + r.call_window.next_window_end);
    }
  }
}

TEST_F(DashboardTest, LeadsJoinTheQueueAndFollowupsByKey) {
  fixTime(utc(2026, 7, 15, 17, 0));
  // 26 ready leads: the queue lists 25 of them, so the last packet lead has no queue item; it
  // shows the CRM state the packet read for it, never less.
  cleanLeads("Lead", 26);
  const auto r = test::runCommand(cli(), {"sales", "dashboard"});
  EXPECT_EQ(r.code, 0);
  const auto j = nlohmann::ordered_json::parse(r.out);
  std::string keys;
  for (const auto& [k, v] : j.items()) keys += k + ",";
  EXPECT_EQ(keys,
            "command,go_no_go,observability_readiness,observability_ready,canonical_db_binding_confirmed,"
            "live_calling_allowed,prospect_calling_allowed,call_create_enabled,technical_go,packet_ready,"
            "ready_for_approval,cleanup_candidates,future_batch_approval_text,call_window,crm_queue,leads,"
            "acceleration_plan,next_steps,next_safe_action,");
  // The queue stops at 25 items, so it reports 25 returned and 25 ready even though 26 leads are
  // seeded.
  EXPECT_EQ(j["crm_queue"].dump(), R"({"returned":25,"ready_for_approval":25})");
  ASSERT_EQ(j["leads"].size(), 26u);
  // The whole first lead is compared as compact JSON, which pins both its field order and the
  // follow-up message text.
  EXPECT_EQ(
      j["leads"][0].dump(),
      R"({"order":1,"lead_key":"Lead-01","company_name":"Lead 01","business_line":"tradeloom",)"
      R"("offer":"API-first order infrastructure trial","phone_e164_masked":"+1******0101",)"
      R"("metro":"Los Angeles","crm_stage":"call_approved","approval_state":"call_approved",)"
      R"("ready_for_approval":true,"landing_url":"https://tradeloom.example/tradeloom-api-key-trial#called-by-tessa",)"
      R"("followup_subject":"Tradeloom API key trial","followup_message":"Hi, Tessa from Tradeloom here. Sharing )"
      R"(the API key trial page I mentioned: https://tradeloom.example/tradeloom-api-key-trial#called-by-tessa. )"
      R"(The useful next step is to validate one real order-flow problem through the short trial request. If )"
      R"(ecommerce operations, order integration, or automation handoff sit with someone else, please forward )"
      R"(this to them.","next_action":"Call during California business hours, one attempt only."})");
  // Lead 26 has no queue item, yet it keeps call_approved and the one-attempt next action rather
  // than a weaker default.
  const auto& outside = j["leads"][25];
  EXPECT_EQ(outside["lead_key"], "Lead-26");
  EXPECT_EQ(outside["phone_e164_masked"], "+1******0126");
  EXPECT_EQ(outside["crm_stage"], "call_approved");
  EXPECT_EQ(outside["approval_state"], "call_approved");
  EXPECT_EQ(outside["next_action"], "Call during California business hours, one attempt only.");
  EXPECT_EQ(outside["ready_for_approval"], true);

  const auto human = test::runCommand(cli(), {"sales", "dashboard", "--human"});
  // The human header reports ready=26 from the packet and crm_ready=25 from the queue. The green
  // next steps follow it.
  EXPECT_TRUE(human.out.starts_with(
      "go_no_go=technical_go_human_approval_required technical_go=true packet_ready=true ready=26 "
      "cleanup_candidates=0 crm_ready=25 window=open window_open=true live_calling_allowed=false next=request "
      "explicit human approval for the exact tradeloom sales packet before any call create\n"
      "next_step_1=\"keep the 5-lead packet fixed and do not expand or reorder it\"\n"
      "next_step_2=\"request the exact future_batch_approval_text from the owner before creating any call\"\n"
      "work_now_1=\"keep the approved California packet fixed and rehearse per-lead objections/disqualifiers\"\n"))
      << human.out;
  EXPECT_NE(human.out.find("\npre_call_gate_3=\"exact future_batch_approval_text must be provided before any call "
                           "creation\"\ndo_not_1=\"do not create calls from this dashboard\"\n"),
            std::string::npos);
  EXPECT_NE(human.out.find("\nfuture_batch_approval=\"Approved: place one controlled outbound batch of 5"),
            std::string::npos);
  // The lead without a queue item is still printed in full in the human form, follow-up subject
  // included.
  EXPECT_NE(human.out.find("\nlead=26:Lead-26 company=\"Lead 26\" ready=true metro=\"Los Angeles\" "
                           "phone=+1******0126 landing_url=https://tradeloom.example/tradeloom-api-key-trial#called-by-"
                           "tessa followup_subject=\"Tradeloom API key trial\" next=\"Call during California "
                           "business hours, one attempt only.\"\n"),
            std::string::npos)
      << human.out;
  // Owner actions are not printed in the dashboard's human form.
  EXPECT_EQ(human.out.find("owner_action"), std::string::npos);
}

TEST_F(DashboardTest, NotesJoinTheHandoffsThenTheQueuesAndAnUnconfirmedBindingExitsTwo) {
  fixTime(utc(2026, 7, 15, 17, 0));
  // Both hidden tables make every underlying report add notes. The test checks the exact sequence
  // those notes come out in.
  hideTable("sales_call_events");
  hideTable("crm_leads");
  const auto handoff = salesHandoff(cli(), Context::background()).value();
  const auto r = salesDashboard(cli(), Context::background()).value();
  // The handoff's notes as it gathered them from its three reports, then the queue's one note.
  const std::string sales = "one or more sales tables are unavailable";
  const std::string crm =
      "crm_leads table is unavailable; run make migrate-up to apply migrations/021_crm_leads.up.sql, then "
      "seed/import the approved lead queue before lead readout";
  const std::string packet = "failed to read approved CRM packet leads";
  // The first twelve notes are the handoff's own notes, gathered from its three reports in order.
  // The queue's single crm note closes the list, giving 13 in all, duplicates kept.
  EXPECT_EQ(r.header.notes, (std::vector<std::string>{sales, crm, sales, crm, packet, sales, sales, crm, packet, sales,
                                                      crm, packet, crm}));
  // The dashboard takes its readiness from the handoff rather than judging it again.
  EXPECT_EQ(r.header.observability_readiness, handoff.header.observability_readiness);

  const auto unconfirmed = test::runCommand(unconfirmedCli(), {"sales", "dashboard"});
  // An unconfirmed binding exits 2, yet the JSON report is still printed with the binding shown as
  // false.
  EXPECT_EQ(unconfirmed.code, 2);
  EXPECT_NE(unconfirmed.out.find("\"canonical_db_binding_confirmed\": false"), std::string::npos);
}

}  // namespace
}  // namespace tl::ops
