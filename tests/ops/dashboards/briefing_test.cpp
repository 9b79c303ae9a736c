// sales briefing: its checklist as a function, the report against the private server.
#include "ops/dashboards/briefing.h"

#include "support/clock.h"
#include "support/sales_db.h"

namespace tl::ops {
namespace {

// Builds a briefing in memory with no database. The cleanup flag maps to a count of 1 or 0, and
// the next-window strings are fixed so that the window entry's text can be compared exactly.
SalesBriefingReport briefing(bool cleanup, bool go, bool packetReady, int ready, bool windowOpen) {
  SalesBriefingReport b;
  b.decision.cleanup_candidates = cleanup ? 1 : 0;
  b.decision.technical_go = go;
  b.decision.packet_ready = packetReady;
  b.decision.ready_for_approval = ready;
  b.call_window.window_open = windowOpen;
  b.call_window.next_window_start = "2026-07-20T09:00:00-07:00";
  b.call_window.next_window_end = "2026-07-20T16:30:00-07:00";
  return b;
}

TEST(BriefingChecklist, EntriesFollowTheGates) {
  // Blocked case: technical_go is false, the packet is not ready with 2 leads, and the window is
  // closed. The checklist keeps its first and last two fixed entries and adds, in order, the
  // technical_go entry, the window wait entry naming both window ends, and the packet repair
  // entry, for six in all.
  EXPECT_EQ(salesBriefingChecklist(briefing(false, false, false, 2, false)),
            (std::vector<std::string>{
                "Use this briefing as read-only operator context; it does not create calls.",
                "Require technical_go=true before requesting live dialing approval.",
                "Wait for the California call window: 2026-07-20T09:00:00-07:00 to 2026-07-20T16:30:00-07:00.",
                "Repair the approved packet before any dialing approval request.",
                "Use the objection handlers and disqualifiers before proposing any next step.",
                "Log the outcome before using prepared follow-up copy; follow-up sending remains manual and disabled "
                "here."}));
  // All gates green with five ready leads: the three conditional entries disappear and the
  // keep-packet entry takes their place. It quotes the ready count, 5, leaving four entries.
  EXPECT_EQ(salesBriefingChecklist(briefing(false, true, true, 5, true)),
            (std::vector<std::string>{
                "Use this briefing as read-only operator context; it does not create calls.",
                "Keep the approved 5-lead packet fixed; do not expand or reorder it.",
                "Use the objection handlers and disqualifiers before proposing any next step.",
                "Log the outcome before using prepared follow-up copy; follow-up sending remains manual and disabled "
                "here."}));
  // A cleanup candidate adds its entry directly after the read-only line, ahead of every other
  // gate entry.
  const auto withCleanup = salesBriefingChecklist(briefing(true, false, true, 5, true));
  ASSERT_EQ(withCleanup.size(), 6u);
  EXPECT_EQ(withCleanup[1], "Resolve the local cleanup gate before any new readiness check.");
}

class BriefingTest : public test::SalesDbTest {};

TEST_F(BriefingTest, LeadsMaskPhonesAndTakeCRMStateFromTheDashboard) {
  fixTime(test::utc(2026, 7, 18, 19, 0));  // Saturday
  // All 26 seeded leads appear in the briefing. The last one keeps the CRM stage and approval
  // state the packet read for it, even without a queue item.
  cleanLeads("Lead", 26);  // the 26th packet lead is not among the 25 queue items, and still shown whole
  const auto r = test::runCommand(cli(), {"sales", "briefing"});
  EXPECT_EQ(r.code, 0);
  const auto j = nlohmann::ordered_json::parse(r.out);
  std::string keys;
  for (const auto& [k, v] : j.items()) keys += k + ",";
  EXPECT_EQ(keys,
            "command,go_no_go,observability_readiness,observability_ready,canonical_db_binding_confirmed,"
            "live_calling_allowed,prospect_calling_allowed,call_create_enabled,technical_go,packet_ready,"
            "ready_for_approval,cleanup_candidates,future_batch_approval_text,call_window,leads,safety_rules,"
            "outcome_logging_rules,operator_checklist,required_approvals,do_not_actions,next_safe_action,");
  // The briefing lists every packet lead. Its length follows the seeded count, not the queue's 25.
  ASSERT_EQ(j["leads"].size(), 26u);
  const auto& first = j["leads"][0];
  std::string leadKeys;
  for (const auto& [k, v] : first.items()) leadKeys += k + ",";
  EXPECT_EQ(leadKeys,
            "order,lead_key,company_name,metro,business_line,offer,phone_e164_masked,crm_stage,approval_state,"
            "ready_for_approval,landing_url,buyer_hypothesis,qualification_question,primary_ask,opener,voicemail,"
            "post_call_handoff,objection_handlers,disqualifiers,followup_subject,followup_trigger,followup_next_step,"
            "next_action,");
  // Masking keeps the +1 prefix and the last four digits, and replaces the six digits between them
  // with asterisks. For example, +13105550123 becomes +1******0123.
  EXPECT_EQ(first["phone_e164_masked"], "+1******0101");
  EXPECT_EQ(first["crm_stage"], "call_approved");
  EXPECT_EQ(first["ready_for_approval"], true);
  EXPECT_EQ(first["followup_trigger"], "requested_link_or_voicemail_or_positive_interest");
  const auto& last = j["leads"][25];
  EXPECT_EQ(last["phone_e164_masked"], "+1******0126");
  EXPECT_EQ(last["crm_stage"], "call_approved");
  EXPECT_EQ(last["approval_state"], "call_approved");
  EXPECT_EQ(last["next_action"], "Call during California business hours, one attempt only.");
  EXPECT_EQ(last["ready_for_approval"], true);
  // Exactly one required approval is listed, and it quotes the future batch approval text after a
  // fixed label.
  EXPECT_EQ(j["required_approvals"].size(), 1u);
  EXPECT_TRUE(j["required_approvals"][0].get<std::string>().starts_with(
      "future batch approval: Approved: place one controlled outbound batch of 5 US-only calls"));
  // dump() gives the five do-not actions as one compact JSON array, so their order and wording are
  // checked together.
  EXPECT_EQ(j["do_not_actions"].dump(),
            R"(["Do not create calls from this command.","Do not call outside the California business-hour )"
            R"(window.","Do not retry, expand, or reorder the approved packet without a new explicit approval.",)"
            R"("Do not send follow-up copy automatically; log the outcome first.","Do not push, deploy, mutate Ads, )"
            R"(or write cleanup rows as part of sales briefing."])");
  // The window wait entry sits at index 1. The cleanup entry and the technical_go entry, which
  // would come before it, are both absent here.
  EXPECT_EQ(j["operator_checklist"][1],
            "Wait for the California call window: 2026-07-20T09:00:00-07:00 to 2026-07-20T16:30:00-07:00.");
}

TEST_F(BriefingTest, WithoutApprovalTextsOnlyTheUnavailableSentenceAndTheHumanLines) {
  // The fixed time lies inside the weekday California window, so the window reads open, yet
  // technical_go stays false with only one lead.
  fixTime(test::utc(2026, 7, 15, 17, 0));
  lead({.key = "ca-1", .company = "Harbor", .phone = "+13105550123"});
  const auto r = salesBriefing(cli(), Context::background()).value();
  // Without technical_go the approval text is withheld. In its place stands a single sentence
  // naming the three conditions it waits for.
  EXPECT_EQ(r.required_approvals,
            std::vector<std::string>{"future batch approval unavailable until technical_go=true, packet_ready=true, "
                                     "and the California call window is open"});
  StringWriter w;
  writeHumanSalesBriefing(w, r);
  // Worked example: packet_ready is true but ready=1. Even so, check_3 is the packet repair line,
  // because a single ready lead is not a full packet. The human form then prints the approvals and
  // do-not lines, and for each lead one summary line and one script line, both prefixed with the
  // lead's order and key.
  EXPECT_EQ(w.text,
            "sales_briefing go_no_go=no_go technical_go=false packet_ready=true ready=1 cleanup_candidates=0 "
            "window=open window_open=true live_calling_allowed=false call_create_enabled=false next=request approval "
            "only after technical gates are green\n"
            "check_1=\"Use this briefing as read-only operator context; it does not create calls.\"\n"
            "check_2=\"Require technical_go=true before requesting live dialing approval.\"\n"
            "check_3=\"Repair the approved packet before any dialing approval request.\"\n"
            "check_4=\"Use the objection handlers and disqualifiers before proposing any next step.\"\n"
            "check_5=\"Log the outcome before using prepared follow-up copy; follow-up sending remains manual and "
            "disabled here.\"\n"
            "approval_1=\"future batch approval unavailable until technical_go=true, packet_ready=true, and the "
            "California call window is open\"\n"
            "do_not_1=\"Do not create calls from this command.\"\n"
            "do_not_2=\"Do not call outside the California business-hour window.\"\n"
            "do_not_3=\"Do not retry, expand, or reorder the approved packet without a new explicit approval.\"\n"
            "do_not_4=\"Do not send follow-up copy automatically; log the outcome first.\"\n"
            "do_not_5=\"Do not push, deploy, mutate Ads, or write cleanup rows as part of sales briefing.\"\n"
            "lead=1:ca-1 company=\"Harbor\" ready=true metro=\"Los Angeles\" phone=+1******0123 "
            "landing_url=https://tradeloom.example/tradeloom-api-key-trial#called-by-tessa qualification=\"Are order "
            "sync, API access, or manual order handoffs active problems for your team or clients this quarter?\" "
            "primary_ask=\"If this is active, should we send the API key trial page and ask the right owner to "
            "validate one real order-flow problem?\" objections=4 disqualifiers=4 "
            "followup_trigger=requested_link_or_voicemail_or_positive_interest next=\"Call during California business "
            "hours, one attempt only.\"\n"
            "lead_script=1:ca-1 opener=\"Hi, this is Tessa with Tradeloom. We help ecommerce teams reduce manual "
            "order work and clean up order flow between storefronts and back-office systems. Did I catch you with 20 "
            "seconds?\" voicemail=\"Hi, this is Tessa with Tradeloom. We help ecommerce teams reduce manual order "
            "work. If order-flow automation is active, call back at +1 555 010 0147 or visit tradeloom.example. Thank "
            "you.\" post_call_handoff=\"If they ask for details, send the Tradeloom API key trial page and ask them to "
            "submit the trial request form.\"\n");
}

}  // namespace
}  // namespace tl::ops
