/*
 * Assembles the sales handoff. salesHandoff runs go/no-go, the call scripts and the follow-ups one
 * after another and stops at the first error. combineSalesHandoff then merges the three finished
 * reports into one. The decision comes from go/no-go, but its packet state is overwritten by the
 * scripts run, and follow-up sending is forced off whatever the inputs hold. toJson and
 * writeHumanSalesHandoff render the same report as ordered JSON or as text lines.
 */
#include "ops/playbook/handoff.h"

#include "base/text.h"

namespace tl::ops {

SalesHandoffReport combineSalesHandoff(SalesGoNoGoReport decision, SalesScriptsReport scripts,
                                       SalesFollowupsReport followups) {
  SalesHandoffReport r;
  // The headers are combined in argument order: go/no-go first, then scripts, then follow-ups.
  r.header = combinedHeader("sales handoff", {&decision.header, &scripts.header, &followups.header});
  // The reports are combined as they come: the packet state is the scripts run's own.
  r.decision = decision.decision;
  // Only these two fields are replaced. go_no_go, technical_go and the approval texts stay as
  // go/no-go produced them, so they can rest on an earlier packet read than the one shown here.
  r.decision.packet_ready = scripts.packet_ready;
  r.decision.ready_for_approval = scripts.ready_for_approval;
  r.callback_number = scripts.callback_number;
  r.callback_number_e164 = scripts.callback_number_e164;
  r.leads = std::move(scripts.items);
  // Set to false unconditionally. The follow-ups are carried as prepared copy, and both outputs
  // print this flag.
  r.followup_send_enabled = false;
  r.followups = std::move(followups.items);
  r.safety_rules = std::move(scripts.safety_rules);
  r.outcome_logging_rules = std::move(scripts.outcome_logging_rules);
  r.next_safe_action = std::move(decision.next_safe_action);
  return r;
}

Result<SalesHandoffReport> salesHandoff(const Deps& deps, const Context& ctx) {
  auto decision = salesGoNoGo(deps, ctx);
  if (!decision) return std::unexpected(decision.error());
  auto scripts = salesScripts(deps, ctx);
  if (!scripts) return std::unexpected(scripts.error());
  auto followups = salesFollowups(deps, ctx);
  if (!followups) return std::unexpected(followups.error());
  // Each result is moved out, so the by-value parameters of the combine step take over the vectors
  // and strings.
  return combineSalesHandoff(std::move(*decision), std::move(*scripts), std::move(*followups));
}

json::Ordered toJson(const SalesHandoffReport& r) {
  json::Ordered j = json::Ordered::object();
  const salesDecision& d = r.decision;
  addHeader(j, r.header, HeaderKeys::kProspectNoGate, &d.go_no_go);
  j["technical_go"] = d.technical_go;
  j["packet_ready"] = d.packet_ready;
  j["ready_for_approval"] = d.ready_for_approval;
  j["callback_number"] = r.callback_number;
  j["callback_number_e164"] = r.callback_number_e164;
  j["cleanup_candidates"] = d.cleanup_candidates;
  addApprovalTexts(j, d);
  j["leads"] = nullWhenEmpty(r.leads, [](const salesScriptItem& it) { return toJson(it); });
  j["followup_send_enabled"] = r.followup_send_enabled;
  j["followups"] = nullWhenEmpty(r.followups, [](const salesFollowupItem& it) { return toJson(it); });
  j["safety_rules"] = r.safety_rules;
  j["outcome_logging_rules"] = r.outcome_logging_rules;
  j["next_safe_action"] = r.next_safe_action;
  addNotes(j, r.header.notes);
  return j;
}

void writeHumanSalesHandoff(Writer& w, const SalesHandoffReport& r) {
  // One status line comes first, then the approval lines, then one line per lead and one per
  // follow-up. Everything is built into one string and written in a single write call.
  std::string out = decisionFields(r.decision) + " live_calling_allowed=false next=" + r.next_safe_action + "\n";
  appendApprovalLines(out, r.decision);
  for (const auto& l : r.leads) {
    out += "lead=" + std::to_string(l.order) + ":" + escapeText(l.lead_key) + " company=" + goQuote(l.company_name) +
           " callback=" + goQuote(l.callback_number) + " landing_url=" + l.landing_url +
           " opener=" + goQuote(l.opener) + " voicemail=" + goQuote(l.voicemail) +
           " post_call_handoff=" + goQuote(l.post_call_handoff) + "\n";
  }
  for (const auto& f : r.followups) {
    out += "followup=" + std::to_string(f.order) + ":" + escapeText(f.lead_key) +
           " send_enabled=" + boolText(r.followup_send_enabled) + " trigger=" + f.trigger_outcome +
           " crm_outcome=" + f.crm_outcome + " owner_ask=" + goQuote(f.owner_ask) +
           " next_step=" + goQuote(f.next_step) + " subject=" + goQuote(f.subject) + "\n";
  }
  w.write(out);
}

}  // namespace tl::ops
