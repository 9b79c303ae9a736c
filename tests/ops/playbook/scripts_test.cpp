// sales scripts against the private server: both offers' texts byte for byte.
#include "ops/playbook/scripts.h"

#include "support/sales_db.h"

namespace tl::ops {
namespace {

// The fixture uses the shared sales database base unchanged. Each test seeds its own leads with
// the lead and cleanLeads helpers.
class ScriptsTest : public test::SalesDbTest {};

// One item of each offer, every text in full.
constexpr const char* kTwoScripts = R"({
  "command": "sales scripts",
  "observability_readiness": "blocked",
  "observability_ready": true,
  "canonical_db_binding_confirmed": true,
  "live_calling_allowed": false,
  "prospect_calling_allowed": false,
  "live_calling_gate": "requires explicit human approval",
  "call_create_enabled": false,
  "packet_ready": true,
  "target_batch_size": 5,
  "ready_for_approval": 2,
  "callback_number": "+1 555 010 0147",
  "callback_number_e164": "+15550100147",
  "items": [
    {
      "order": 1,
      "lead_key": "m-1",
      "company_name": "Copperleaf Studio",
      "business_line": "agency",
      "offer": "AI audit",
      "phone_e164": "+14155550117",
      "metro": "San Francisco",
      "ready_for_approval": true,
      "callback_number": "+1 555 010 0147",
      "landing_url": "https://tradeloom.example/mistveil-ai-automation-audit#called-by-tessa",
      "post_call_handoff": "If they ask for details, send the Mistveil AI automation audit page and ask them to submit the audit form.",
      "buyer_hypothesis": "Likely value if they sell or deliver web, marketing, AI, cloud, or automation projects and need tighter intake to paid engagement conversion.",
      "qualification_question": "Are you currently trying to turn AI, cloud, automation, or conversion interest into cleaner paid engagements?",
      "primary_ask": "If that friction is real, should we send the audit page and use it to validate one paid-engagement path?",
      "proof_points": [
        "The audit is framed as a concrete validation path, not broad consulting discovery.",
        "The handoff page asks what they want to validate, which fits agencies and operators with active client work.",
        "The call should route to the right owner or a short follow-up, not force a long live pitch."
      ],
      "objection_handlers": [
        {
          "objection": "send information",
          "response": "Sure. The useful page is the Mistveil AI automation audit. It is a short validation path, not a generic brochure.",
          "next_step": "Point them to tradeloom.example/mistveil-ai-automation-audit and stop unless they ask for a meeting."
        },
        {
          "objection": "we already have an agency or internal team",
          "response": "That is fine. This is meant to tighten one conversion, AI, cloud, or automation path, not replace the team.",
          "next_step": "Ask whether any paid-engagement or delivery handoff is currently leaking momentum."
        },
        {
          "objection": "no budget",
          "response": "Understood. Then it only makes sense if there is an active launch, conversion, or automation gap to validate this quarter.",
          "next_step": "Do not push; offer the audit page as a reference and stop."
        },
        {
          "objection": "not the right person",
          "response": "Makes sense. Who owns launch operations, conversion quality, or client delivery systems?",
          "next_step": "Ask for the correct owner only once; stop if they decline."
        }
      ],
      "disqualifiers": [
        "No active ecommerce, conversion, AI, cloud, automation, or launch-ops problem.",
        "They request do-not-call, no-sales contact, or no further outreach.",
        "Wrong number, consumer number, or non-business recipient.",
        "They want a long pitch instead of a concrete validation path; route to follow-up only if explicitly invited."
      ],
      "opener": "Hi, this is Tessa with Mistveil. We help California teams tighten AI, cloud, and automation launch operations so they can move faster from first interest to a paid engagement. Did I catch you with 20 seconds?",
      "if_asked": "We help California teams tighten AI, cloud, and automation launch operations so they can move faster from interest to a paid engagement.",
      "voicemail": "Hi, this is Tessa with Mistveil. We help teams tighten AI, cloud, and automation launch operations. If a paid-engagement handoff is active, call back at +1 555 010 0147 or visit mistveil.example. Thank you.",
      "live_person_goal": "Qualify whether they have AI, cloud, automation, conversion, or launch-ops friction; ask for the right owner or a short follow-up only if there is interest.",
      "stop_rules": [
        "Do not argue with objections; ask at most one clarifying question.",
        "If they say not interested, no sales, DNC, or wrong number, acknowledge and stop.",
        "If they ask for email only, give the website handoff and stop; do not invent a long email spell-out.",
        "Do not redial the same lead in the same packet."
      ]
    },
    {
      "order": 2,
      "lead_key": "t-1",
      "company_name": "Harborline Supply",
      "business_line": "tradeloom",
      "offer": "API-first order infrastructure trial",
      "phone_e164": "+13105550100",
      "metro": "Los Angeles",
      "ready_for_approval": true,
      "callback_number": "+1 555 010 0147",
      "landing_url": "https://tradeloom.example/tradeloom-api-key-trial#called-by-tessa",
      "post_call_handoff": "If they ask for details, send the Tradeloom API key trial page and ask them to submit the trial request form.",
      "buyer_hypothesis": "Likely value if they sell, implement, or support ecommerce flows where order handoff, API access, or automation quality affects delivery speed.",
      "qualification_question": "Are order sync, API access, or manual order handoffs active problems for your team or clients this quarter?",
      "primary_ask": "If this is active, should we send the API key trial page and ask the right owner to validate one real order-flow problem?",
      "proof_points": [
        "Tradeloom is positioned as a real order API, not a generic chatbot workflow.",
        "The API key trial path gives a low-friction way to validate order sync or automation handoff.",
        "The follow-up page is specific: submit the trial request form, not a vague contact-us flow."
      ],
      "objection_handlers": [
        {
          "objection": "send information",
          "response": "Sure. The shortest useful page is the Tradeloom API key trial. It explains the validation path without a long pitch.",
          "next_step": "Point them to tradeloom.example/tradeloom-api-key-trial and stop unless they ask for a meeting."
        },
        {
          "objection": "we already have developers or an agency",
          "response": "That is fine. Tradeloom is not trying to replace the team; it is for validating one order-flow or API handoff problem cleanly.",
          "next_step": "Ask whether order sync, API access, or manual handoff still creates friction."
        },
        {
          "objection": "no budget",
          "response": "Understood. Then it is only worth revisiting if order-flow friction is costing time this quarter.",
          "next_step": "Do not push; offer the trial page as a reference and stop."
        },
        {
          "objection": "not the right person",
          "response": "Makes sense. Who owns ecommerce operations, order integration, or automation handoff?",
          "next_step": "Ask for the correct owner only once; stop if they decline."
        }
      ],
      "disqualifiers": [
        "No active ecommerce, conversion, AI, cloud, automation, or launch-ops problem.",
        "They request do-not-call, no-sales contact, or no further outreach.",
        "Wrong number, consumer number, or non-business recipient.",
        "They want a long pitch instead of a concrete validation path; route to follow-up only if explicitly invited."
      ],
      "opener": "Hi, this is Tessa with Tradeloom. We help ecommerce teams reduce manual order work and clean up order flow between storefronts and back-office systems. Did I catch you with 20 seconds?",
      "if_asked": "We help ecommerce teams reduce manual order work and clean up order flow between storefronts and back-office systems.",
      "voicemail": "Hi, this is Tessa with Tradeloom. We help ecommerce teams reduce manual order work. If order-flow automation is active, call back at +1 555 010 0147 or visit tradeloom.example. Thank you.",
      "live_person_goal": "Qualify whether order-flow, automation, or API handoff pain exists; ask for the right owner or a short follow-up only if there is interest.",
      "stop_rules": [
        "Do not argue with objections; ask at most one clarifying question.",
        "If they say not interested, no sales, DNC, or wrong number, acknowledge and stop.",
        "If they ask for email only, give the website handoff and stop; do not invent a long email spell-out.",
        "Do not redial the same lead in the same packet."
      ]
    }
  ],
  "safety_rules": [
    "Use only after tradeloom sales go-no-go returns technical_go=true and explicit human approval exists.",
    "One attempt per approved lead; no retries or batch expansion.",
    "Stop immediately on opt-out, do-not-call, no-sales, wrong target, or explicit refusal.",
    "If voicemail answers, switch immediately to the voicemail script and keep it under 20 seconds."
  ],
  "outcome_logging_rules": [
    "voicemail -\u003e crm_stage=follow_up_needed, last_outcome=voicemail_left",
    "callback requested -\u003e crm_stage=follow_up_needed, last_outcome=callback_requested",
    "positive interest or meeting requested -\u003e crm_stage=opportunity",
    "not interested, no sales, DNC, wrong target -\u003e crm_stage=lost and preserve the stop reason",
    "no answer without transcript -\u003e crm_stage=call_attempted, last_outcome=no_answer"
  ],
  "next_safe_action": "fix the sales packet before using scripts for approval-gated dialing"
}
)";

// Seeds one lead of each offer and compares the whole scripts output with kTwoScripts, so any
// change to wording, key order, counts or escaping fails here.
TEST_F(ScriptsTest, BothOffersWordForWord) {
  // Only the key and company are given, so the helper's defaults give the API-trial line, offer,
  // phone and metro seen in the second expected item.
  lead({.key = "t-1", .company = "Harborline Supply"});
  // An agency line with the AI audit offer does not match the API-trial rule. This lead therefore
  // gets the audit scripts, landing page and handoff text.
  lead({.key = "m-1",
        .company = "Copperleaf Studio",
        .business_line = "agency",
        .offer = "AI audit",
        .phone = "+14155550117",
        .metro = "San Francisco"});
  // The items come out m-1 then t-1 regardless of insertion order, because business line "agency"
  // sorts before the other line, the same ordering the packet uses.
  const auto r = test::runCommand(cli(), {"sales", "scripts"});
  // The exit code is 0 with two ready leads. The expected next action still asks to fix the
  // packet, while the next test shows five clean leads get the read-only sentence.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kTwoScripts);
}

TEST_F(ScriptsTest, FiveCleanLeadsKeepTheReadOnlySentenceAndFlawedLeadsStillGetAScript) {
  // Five clean leads exactly fill the batch, with no quality issues among them.
  cleanLeads("Lead", 5);
  const auto five = salesScripts(cli(), Context::background()).value();
  // With five ready leads and no flaws, the action tells the operator to keep the scripts
  // read-only until go/no-go and batch approval are granted.
  EXPECT_EQ(five.next_safe_action,
            "keep scripts read-only until sales go-no-go is technical_go and explicit batch approval is granted");
  // A sixth lead with no fit source fails the quality rules. Its company name sorts after the
  // "Lead" companies, so it is the last item.
  lead({.key = "z-flawed", .company = "Zulu", .source_url_fit = std::nullopt});
  const auto six = salesScripts(cli(), Context::background()).value();
  ASSERT_EQ(six.items.size(), 6u);
  // The flawed lead is not ready for approval, yet it gets the same opener as the first lead and
  // all four objection handlers. A quality issue does not withhold its script here.
  EXPECT_FALSE(six.items[5].ready_for_approval);
  EXPECT_EQ(six.items[5].opener, six.items[0].opener);
  EXPECT_EQ(six.items[5].objection_handlers.size(), 4u);
  // One flawed lead switches the action back to fixing the packet, even though five ready leads
  // remain.
  EXPECT_EQ(six.next_safe_action, "fix the sales packet before using scripts for approval-gated dialing");
}

TEST_F(ScriptsTest, AnEmptyPacketKeepsTheRulesAndTheHumanFormNumbersObjections) {
  // No leads are seeded here, so the scripts are built from an empty packet.
  const auto empty = salesScripts(cli(), Context::background()).value();
  const std::string j = json::compact(toJson(empty)).value();
  // Empty items serialize as null, yet the safety rules still follow, and all five outcome logging
  // rules are still present.
  EXPECT_NE(j.find(R"("items":null,"safety_rules":["Use only after)"), std::string::npos) << j;
  EXPECT_EQ(empty.outcome_logging_rules.size(), 5u);

  // A company name with double quotes tests escaping in the human form, where each quote gets a
  // backslash inside the quoted value.
  lead({.key = "t-1", .company = "Harbor \"One\""});
  // --human before the command words is accepted, while the packet test passes it after them.
  const auto human = test::runCommand(cli(), {"--human", "sales", "scripts"});
  // The human form has one header line, then one lead line keyed by the lead key without an order
  // number, unlike the handoff. Then comes one line per objection, named objection_<key>_<n> and
  // numbered from 1. The lead's own phone number is not printed.
  EXPECT_EQ(human.out,
            "readiness=blocked packet_ready=true ready=1 live_calling_allowed=false next=fix the sales packet before "
            "using scripts for approval-gated dialing\n"
            "lead=t-1 company=\"Harbor \\\"One\\\"\" callback=\"+1 555 010 0147\" "
            "landing_url=https://tradeloom.example/tradeloom-api-key-trial#called-by-tessa hypothesis=\"Likely value "
            "if they sell, implement, or support ecommerce flows where order handoff, API access, or automation "
            "quality affects delivery speed.\" qualification=\"Are order sync, API access, or manual order handoffs "
            "active problems for your team or clients this quarter?\" primary_ask=\"If this is active, should we send "
            "the API key trial page and ask the right owner to validate one real order-flow problem?\" opener=\"Hi, "
            "this is Tessa with Tradeloom. We help ecommerce teams reduce manual order work and clean up order flow "
            "between storefronts and back-office systems. Did I catch you with 20 seconds?\" voicemail=\"Hi, this is "
            "Tessa with Tradeloom. We help ecommerce teams reduce manual order work. If order-flow automation is "
            "active, call back at +1 555 010 0147 or visit tradeloom.example. Thank you.\" post_call_handoff=\"If they "
            "ask for details, send the Tradeloom API key trial page and ask them to submit the trial request form.\"\n"
            "objection_t-1_1=\"send information\" response=\"Sure. The shortest useful page is the Tradeloom API key "
            "trial. It explains the validation path without a long pitch.\" next=\"Point them to "
            "tradeloom.example/tradeloom-api-key-trial and stop unless they ask for a meeting.\"\n"
            "objection_t-1_2=\"we already have developers or an agency\" response=\"That is fine. Tradeloom is not "
            "trying to replace the team; it is for validating one order-flow or API handoff problem cleanly.\" "
            "next=\"Ask whether order sync, API access, or manual handoff still creates friction.\"\n"
            "objection_t-1_3=\"no budget\" response=\"Understood. Then it is only worth revisiting if order-flow "
            "friction is costing time this quarter.\" next=\"Do not push; offer the trial page as a reference and "
            "stop.\"\n"
            "objection_t-1_4=\"not the right person\" response=\"Makes sense. Who owns ecommerce operations, order "
            "integration, or automation handoff?\" next=\"Ask for the correct owner only once; stop if they "
            "decline.\"\n");
}

}  // namespace
}  // namespace tl::ops
