// sales handoff against the private server.
#include "ops/playbook/handoff.h"

#include "support/sales_db.h"

namespace tl::ops {
namespace {

// The fixture adds nothing to the shared sales database base, so each test here uses that base's
// helpers as they are: cleanLeads, lead, call, cli and unconfirmedCli.
class HandoffTest : public test::SalesDbTest {};

TEST_F(HandoffTest, CombinesTheDecisionScriptsAndFollowups) {
  // Five clean leads fill the whole batch, so the human header below reports ready=5 and
  // packet_ready=true while live calling stays off.
  cleanLeads("Lead", 5);
  const auto r = test::runCommand(cli(), {"sales", "handoff"});
  EXPECT_EQ(r.code, 0);
  // The output is parsed as ordered JSON so that items() walks keys in the order the command
  // printed them. A plain nlohmann::json keeps keys sorted, so the key-order check below could not
  // see a reordered field.
  const auto j = nlohmann::ordered_json::parse(r.out);
  std::string keys;
  // Each key gets a trailing comma, so the expected string ends with one too. A field that is
  // added, dropped or moved changes the joined string.
  for (const auto& [k, v] : j.items()) keys += k + ",";
  EXPECT_EQ(keys,
            "command,go_no_go,observability_readiness,observability_ready,canonical_db_binding_confirmed,"
            "live_calling_allowed,prospect_calling_allowed,call_create_enabled,technical_go,packet_ready,"
            "ready_for_approval,callback_number,callback_number_e164,cleanup_candidates,future_batch_approval_text,"
            "leads,followup_send_enabled,followups,safety_rules,outcome_logging_rules,next_safe_action,");
  // The command reaches a technical go but still asks for human approval, which is the same text
  // the human header prints as go_no_go.
  EXPECT_EQ(j["go_no_go"], "technical_go_human_approval_required");
  EXPECT_EQ(j["leads"].size(), 5u);
  EXPECT_EQ(j["leads"][0]["phone_e164"], "+13105550101");  // in full
  // Index 4 is the fifth and last follow-up, which belongs to the fifth seeded lead, so every lead
  // gets a follow-up in lead order.
  EXPECT_EQ(j["followups"][4]["lead_key"], "Lead-05");
  EXPECT_EQ(j["next_safe_action"],
            "request explicit human approval for the exact tradeloom sales packet before any call create");

  const auto human = test::runCommand(cli(), {"sales", "handoff", "--human"});
  std::vector<std::string> lines;
  // The loop splits on each newline and collects only lines that end in one, so a final fragment
  // without a newline is not kept.
  for (size_t at = 0, nl; (nl = human.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(human.out.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 12u);  // header, batch approval, five leads, five follow-ups; no cleanup line
  EXPECT_EQ(lines[0],
            "go_no_go=technical_go_human_approval_required technical_go=true packet_ready=true ready=5 "
            "cleanup_candidates=0 live_calling_allowed=false next=request explicit human approval for the exact "
            "tradeloom sales packet before any call create");
  // Only the start of the approval text is pinned. The batch size it names matches the five leads
  // seeded above.
  EXPECT_TRUE(lines[1].starts_with("future_batch_approval=\"Approved: place one controlled outbound batch of 5"));
  // Index 2 is the first of five lead lines. It holds the order and key, the callback and landing
  // page, and the script texts, but not the lead's own phone number.
  EXPECT_EQ(lines[2],
            "lead=1:Lead-01 company=\"Lead 01\" callback=\"+1 555 010 0147\" "
            "landing_url=https://tradeloom.example/tradeloom-api-key-trial#called-by-tessa opener=\"Hi, this is Tessa "
            "with Tradeloom. We help ecommerce teams reduce manual order work and clean up order flow between "
            "storefronts and back-office systems. Did I catch you with 20 seconds?\" voicemail=\"Hi, this is Tessa "
            "with Tradeloom. We help ecommerce teams reduce manual order work. If order-flow automation is active, "
            "call back at +1 555 010 0147 or visit tradeloom.example. Thank you.\" post_call_handoff=\"If they ask "
            "for details, send the Tradeloom API key trial page and ask them to submit the trial request form.\"");
  // Index 7 is the first follow-up line, right after the lead lines at indexes 2 to 6. Sending
  // stays disabled, and the trigger lists when the copy may be sent.
  EXPECT_EQ(lines[7],
            "followup=1:Lead-01 send_enabled=false trigger=requested_link_or_voicemail_or_positive_interest "
            "crm_outcome=follow_up_needed owner_ask=\"Could you send this to the person who owns ecommerce "
            "operations, order integration, or automation handoff?\" next_step=\"Log the call outcome first, then "
            "send this copy only if the recipient requested details or there was a valid voicemail/positive-interest "
            "trigger.\" subject=\"Tradeloom API key trial\"");
}

TEST_F(HandoffTest, ABindingChangeBeforeTheFollowupsRunMakesItUnconfirmed) {
  cleanLeads("Lead", 2);
  // Go/no-go and the scripts read the canonical database; the binding has changed by the time
  // the follow-ups run.
  auto decision = salesGoNoGo(cli(), Context::background()).value();
  auto scripts = salesScripts(cli(), Context::background()).value();
  auto followups = salesFollowups(unconfirmedCli(), Context::background()).value();
  ASSERT_TRUE(decision.header.canonical_db_binding_confirmed);
  ASSERT_TRUE(scripts.header.canonical_db_binding_confirmed);
  // The notes are copied before the move below, because followups is moved into the combination
  // and its notes are compared afterwards.
  const std::vector<std::string> followupNotes = followups.header.notes;
  // One unconfirmed part is enough to make the combined binding flag false and go_no_go no_go. The
  // two leads from the scripts are still carried through.
  const auto r = combineSalesHandoff(std::move(decision), std::move(scripts), std::move(followups));
  // The report is round-tripped through compact text so the assertions see the serialized keys,
  // including notes, as a client would.
  const json::Value j = json::parse(json::compact(toJson(r)).value()).value();
  EXPECT_EQ(j["canonical_db_binding_confirmed"], false);
  EXPECT_EQ(j["go_no_go"], "no_go");
  EXPECT_EQ(j["leads"].size(), 2u);
  // Notes in run order: go/no-go's (none), then the scripts' (none), then the follow-ups'.
  ASSERT_TRUE(j["notes"].is_array());
  // There are three notes, all from the follow-ups, because the other two parts added none. The
  // first one is the binding check's message.
  EXPECT_EQ(j["notes"].size(), 3u);
  EXPECT_EQ(j["notes"][0], "DATABASE_NAME must be the canonical operations database \"staplebox\"");
  // The combined header's notes equal the follow-ups' notes exactly, in the same order.
  EXPECT_EQ(r.header.notes, followupNotes);
}

TEST_F(HandoffTest, StaleArtifactsCarryTheCleanupTextAndItsLine) {
  // This seeds one started call artifact and no leads. The decision then counts it as a single
  // cleanup candidate.
  call("mock-1", "started", "3 hours", R"('{"id":"mock-1"}')");
  const auto r = salesHandoff(cli(), Context::background()).value();
  EXPECT_EQ(r.decision.cleanup_candidates, 1);
  StringWriter w;
  writeHumanSalesHandoff(w, r);
  // With a cleanup candidate, the human form adds a cleanup approval line after a newline, so that
  // line is never the first one.
  EXPECT_NE(w.text.find("\ncleanup_approval=\"Approve local DB cleanup set cleanup_set_id=cleanup-"),
            std::string::npos);
  // With no leads there is no batch, so the batch approval line is left out completely.
  EXPECT_EQ(w.text.find("future_batch_approval="), std::string::npos);
  EXPECT_TRUE(r.leads.empty());
  // With no leads, the lead and follow-up lists serialize as null, not as empty arrays, and
  // follow-up sending stays disabled.
  EXPECT_NE(json::compact(toJson(r)).value().find(R"("leads":null,"followup_send_enabled":false,"followups":null)"),
            std::string::npos);
}

}  // namespace
}  // namespace tl::ops
