/*
 * Builds a fixed guide from each call outcome to what the CRM records and what may happen next.
 * salesOutcomeGuide constructs a new report from literals on every call and reads no input. toJson
 * and writeHumanSalesOutcomeGuide only render that report. The JSON carries every field, while the
 * text form leaves out the per-outcome evidence, the required evidence and the notes.
 */
#include "ops/playbook/outcome_guide.h"

#include "base/text.h"

namespace tl::ops {

// The rows below fill salesOutcomeGuideItem positionally: outcome, provider_accepted, crm_stage,
// last_outcome, next_action, followup_allowed, stop_outreach, evidence_required. Reordering
// same-typed fields in the struct would shift values between them without a compile error. Of the
// seven rows, follow-up is allowed only for booked, transfer_to_human, callback and voicemail.
// Outreach stops only for not_interested and wrong_number. no_answer alone has provider_accepted
// false and neither flag set.
SalesOutcomeGuideReport salesOutcomeGuide() {
  SalesOutcomeGuideReport r;
  r.command = "sales outcome-guide";
  r.read_only = true;
  // The top-level flag is false even though four rows set followup_allowed. Both flags are
  // printed, so a reader sees each one separately.
  r.followup_send_enabled = false;
  // clang-format off
  r.items = {
      {"booked", true, "opportunity", "meeting_requested",
       "send only the requested invite/details and preserve the booked time", true, false,
       {"transcript or note showing meeting/next-step agreement", "email or calendar destination if provided"}},
      {"transfer_to_human", true, "opportunity", "positive_interest",
       "route to human owner with the exact buyer ask and do not redial automatically", true, false,
       {"buyer asked for human follow-up or deeper discussion", "specific problem or owner ask captured"}},
      {"callback", true, "follow_up_needed", "callback_requested",
       "preserve the exact callback window and wait for owner-approved next touch", true, false,
       {"callback window or requested contact path", "who requested the callback"}},
      {"voicemail", true, "follow_up_needed", "voicemail_left",
       "record the voicemail script variant and callback number; do not redial automatically", true, false,
       {"voicemail detected", "callback number used", "short script or summary"}},
      {"no_answer", false, "call_attempted", "no_answer",
       "record the attempt and wait; do not retry without a new approval", false, false,
       {"attempt timestamp", "no transcript or no connection evidence"}},
      {"not_interested", true, "lost", "not_interested", "stop outreach and preserve the refusal reason", false, true,
       {"explicit refusal or no-sales request", "stop reason"}},
      {"wrong_number", true, "lost", "wrong_number",
       "stop dialing this number and require lead-source correction before any future action", false, true,
       {"wrong-number or wrong-target signal", "number that must not be retried"}},
  };
  // clang-format on
  r.required_evidence = {
      "provider call ID and local sales call ID",
      "transcript summary or explicit reason when available",
      "callback window, email, or owner ask only when the recipient provided it",
      "Staplebox/CRM note before moving to the next lead",
  };
  // These three lines are also the only list the text output prints besides the outcome rows.
  r.do_not_actions = {
      "do not upgrade a lead to opportunity without positive-interest evidence",
      "do not send follow-up copy after opt-out, DNC, no-sales, wrong-number, or explicit refusal",
      "do not redial no-answer, voicemail, or stale artifacts without a new approval",
  };
  r.next_safe_action = "use this guide after a real outcome exists; until then keep no-dial gates closed";
  r.notes = {"static read-only guide aligned with accepted VAPI sales outcomes and CRM stage rules"};
  return r;
}

json::Ordered toJson(const SalesOutcomeGuideReport& r) {
  json::Ordered j = json::Ordered::object();
  j["command"] = r.command;
  j["read_only"] = r.read_only;
  // The three calling flags are literal false rather than report fields, so no report value can
  // turn them on in the JSON.
  j["live_calling_allowed"] = false;
  j["prospect_calling_allowed"] = false;
  j["call_create_enabled"] = false;
  j["followup_send_enabled"] = r.followup_send_enabled;
  // Items are serialised inline here, with keys in the struct's field order, since no per-item
  // toJson exists for this type in this code.
  json::Ordered items = json::Ordered::array();
  for (const auto& it : r.items) {
    json::Ordered e = json::Ordered::object();
    e["outcome"] = it.outcome;
    e["provider_accepted"] = it.provider_accepted;
    e["crm_stage"] = it.crm_stage;
    e["last_outcome"] = it.last_outcome;
    e["next_action"] = it.next_action;
    e["followup_allowed"] = it.followup_allowed;
    e["stop_outreach"] = it.stop_outreach;
    e["evidence_required"] = it.evidence_required;
    items.push_back(std::move(e));
  }
  j["items"] = std::move(items);
  j["required_evidence"] = r.required_evidence;
  j["do_not_actions"] = r.do_not_actions;
  j["next_safe_action"] = r.next_safe_action;
  j["notes"] = r.notes;
  return j;
}

void writeHumanSalesOutcomeGuide(Writer& w, const SalesOutcomeGuideReport& r) {
  // The header line reports the outcome count (seven from salesOutcomeGuide) and the fixed false
  // flags. Every outcome line after it quotes its next action, because those texts contain spaces.
  std::string out = "sales_outcome_guide read_only=" + std::string(boolText(r.read_only)) +
                    " outcomes=" + std::to_string(r.items.size()) + " live_calling_allowed=false" +
                    " call_create_enabled=false followup_send_enabled=" + boolText(r.followup_send_enabled) +
                    " next=" + r.next_safe_action + "\n";
  for (const auto& it : r.items) {
    out += "outcome=" + it.outcome + " provider_accepted=" + boolText(it.provider_accepted) +
           " crm_stage=" + it.crm_stage + " last_outcome=" + it.last_outcome +
           " followup_allowed=" + boolText(it.followup_allowed) + " stop_outreach=" + boolText(it.stop_outreach) +
           " next=" + goQuote(it.next_action) + "\n";
  }
  // Prints the do-not actions as numbered lines under the "do_not" label. required_evidence,
  // evidence_required and notes appear only in the JSON.
  appendNumberedLines(out, "do_not", r.do_not_actions);
  w.write(out);
}

}  // namespace tl::ops
