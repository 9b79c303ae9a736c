/*
 * Checks the static sales outcome guide in both of its forms, with no database and so without the
 * sales fixture. The human form is compared whole: a header line, then seven outcome lines, then
 * three do-not lines. The JSON form is checked for top-level key order, one full item, the
 * evidence list and the notes. The last step edits a returned report and then asks for a new one,
 * to show that each call builds its own copy.
 */
#include "ops/playbook/outcome_guide.h"

#include <gtest/gtest.h>

namespace tl::ops {
namespace {

TEST(OutcomeGuide, HumanFormListsEveryOutcomeAndDoNotAction) {
  // StringWriter collects everything written into its text member, so the whole human form can be
  // compared in one assertion.
  StringWriter w;
  writeHumanSalesOutcomeGuide(w, salesOutcomeGuide());
  // Outcome lines come in the order booked, transfer, callback, voicemail, no answer, not
  // interested, wrong number. Only no_answer has provider_accepted=false. Only the last two set
  // stop_outreach=true. Follow-up is allowed only for the first four.
  EXPECT_EQ(w.text,
            "sales_outcome_guide read_only=true outcomes=7 live_calling_allowed=false call_create_enabled=false "
            "followup_send_enabled=false next=use this guide after a real outcome exists; until then keep no-dial "
            "gates closed\n"
            "outcome=booked provider_accepted=true crm_stage=opportunity last_outcome=meeting_requested "
            "followup_allowed=true stop_outreach=false next=\"send only the requested invite/details and preserve "
            "the booked time\"\n"
            "outcome=transfer_to_human provider_accepted=true crm_stage=opportunity last_outcome=positive_interest "
            "followup_allowed=true stop_outreach=false next=\"route to human owner with the exact buyer ask and do "
            "not redial automatically\"\n"
            "outcome=callback provider_accepted=true crm_stage=follow_up_needed last_outcome=callback_requested "
            "followup_allowed=true stop_outreach=false next=\"preserve the exact callback window and wait for "
            "owner-approved next touch\"\n"
            "outcome=voicemail provider_accepted=true crm_stage=follow_up_needed last_outcome=voicemail_left "
            "followup_allowed=true stop_outreach=false next=\"record the voicemail script variant and callback "
            "number; do not redial automatically\"\n"
            "outcome=no_answer provider_accepted=false crm_stage=call_attempted last_outcome=no_answer "
            "followup_allowed=false stop_outreach=false next=\"record the attempt and wait; do not retry without a "
            "new approval\"\n"
            "outcome=not_interested provider_accepted=true crm_stage=lost last_outcome=not_interested "
            "followup_allowed=false stop_outreach=true next=\"stop outreach and preserve the refusal reason\"\n"
            "outcome=wrong_number provider_accepted=true crm_stage=lost last_outcome=wrong_number "
            "followup_allowed=false stop_outreach=true next=\"stop dialing this number and require lead-source "
            "correction before any future action\"\n"
            "do_not_1=\"do not upgrade a lead to opportunity without positive-interest evidence\"\n"
            "do_not_2=\"do not send follow-up copy after opt-out, DNC, no-sales, wrong-number, or explicit "
            "refusal\"\n"
            "do_not_3=\"do not redial no-answer, voicemail, or stale artifacts without a new approval\"\n");
}

TEST(OutcomeGuide, JsonKeysInRecordOrderAndFreshCopies) {
  SalesOutcomeGuideReport r = salesOutcomeGuide();
  // json::Ordered keeps insertion order, so iterating it lists keys in the order toJson emitted
  // the record's fields.
  const json::Ordered j = toJson(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "read_only", "live_calling_allowed", "prospect_calling_allowed",
                                            "call_create_enabled", "followup_send_enabled", "items",
                                            "required_evidence", "do_not_actions", "next_safe_action", "notes"}));
  // Index 4 is no_answer, the fifth outcome. The compact form pins the field order inside an item,
  // with evidence_required last and holding two entries.
  EXPECT_EQ(json::compact(j["items"][4]).value(),
            R"({"outcome":"no_answer","provider_accepted":false,"crm_stage":"call_attempted","last_outcome":)"
            R"("no_answer","next_action":"record the attempt and wait; do not retry without a new approval",)"
            R"("followup_allowed":false,"stop_outreach":false,"evidence_required":["attempt timestamp",)"
            R"("no transcript or no connection evidence"]})");
  // The required evidence is a single guide-wide list of four strings, separate from each item's
  // own evidence_required.
  EXPECT_EQ(json::compact(j["required_evidence"]).value(),
            R"(["provider call ID and local sales call ID","transcript summary or explicit reason when available",)"
            R"("callback window, email, or owner ask only when the recipient provided it",)"
            R"("Staplebox/CRM note before moving to the next lead"])");
  EXPECT_EQ(json::compact(j["notes"]).value(),
            R"(["static read-only guide aligned with accepted VAPI sales outcomes and CRM stage rules"])");
  // Clearing this report's items must not affect the next call, which still returns all seven
  // outcomes.
  r.items.clear();
  EXPECT_EQ(salesOutcomeGuide().items.size(), 7u);
}

}  // namespace
}  // namespace tl::ops
