/*
 * Builds the call-day briefing by running the sales dashboard and the sales handoff and merging
 * them lead by lead. The handoff supplies the lead list, its order and the scripts. The dashboard,
 * matched by lead_key, supplies CRM stage, approval state, next action and its masked number, and
 * it may withdraw readiness. Handoff follow-ups fill the follow-up fields. The checklist, required
 * approvals and the fixed do-not list are derived after the leads, from the dashboard decision and
 * call window.
 */
#include "ops/dashboards/briefing.h"

#include "base/text.h"

namespace tl::ops {

namespace {

// Built once on first call and returned by reference; every briefing gets the same texts.
const std::vector<std::string>& briefingDoNotActions() {
  static const std::vector<std::string> texts = {
      "Do not create calls from this command.",
      "Do not call outside the California business-hour window.",
      "Do not retry, expand, or reorder the approved packet without a new explicit approval.",
      "Do not send follow-up copy automatically; log the outcome first.",
      "Do not push, deploy, mutate Ads, or write cleanup rows as part of sales briefing.",
  };
  return texts;
}

}  // namespace

// Reads only the decision and call window, so both must be set first. Four lines always appear and
// up to three more follow from the gates, giving four to seven. For example, cleanup_candidates=2,
// technical_go=true and a closed window add the cleanup and wait lines, six in all.
std::vector<std::string> salesBriefingChecklist(const SalesBriefingReport& r) {
  const salesDecision& b = r.decision;
  const SalesCallWindowReport& window = r.call_window;
  std::vector<std::string> list;
  list.emplace_back("Use this briefing as read-only operator context; it does not create calls.");
  if (b.cleanup_candidates > 0) list.emplace_back("Resolve the local cleanup gate before any new readiness check.");
  if (!b.technical_go) list.emplace_back("Require technical_go=true before requesting live dialing approval.");
  if (!window.window_open) {
    list.push_back("Wait for the California call window: " + window.next_window_start + " to " +
                   window.next_window_end + ".");
  }
  // Both conditions are needed: packet_ready=true with ready_for_approval=4 still asks for repair.
  list.emplace_back(b.packet_ready && b.ready_for_approval >= 5
                        ? "Keep the approved 5-lead packet fixed; do not expand or reorder it."
                        : "Repair the approved packet before any dialing approval request.");
  list.emplace_back("Use the objection handlers and disqualifiers before proposing any next step.");
  list.emplace_back(
      "Log the outcome before using prepared follow-up copy; follow-up sending remains manual and disabled here.");
  return list;
}

Result<SalesBriefingReport> salesBriefing(const Deps& deps, const Context& ctx) {
  auto d = salesDashboard(deps, ctx);
  if (!d) return std::unexpected(d.error());
  auto handoff = salesHandoff(deps, ctx);
  if (!handoff) return std::unexpected(handoff.error());

  SalesBriefingReport r;
  r.header = combinedHeader("sales briefing", {&d->header, &handoff->header});
  r.decision = d->decision;
  r.call_window = d->call_window;
  r.next_safe_action = d->next_safe_action;
  r.safety_rules = handoff->safety_rules;
  r.outcome_logging_rules = handoff->outcome_logging_rules;

  // Lookups by lead_key; a handoff lead that has no dashboard match or no follow-up gets a null
  // pointer and keeps the defaults below.
  const LeadIndex dashboardLeads(d->leads);
  const LeadIndex followups(handoff->followups);
  for (const auto& s : handoff->leads) {
    const salesDashboardLead* lead = dashboardLeads.find(s.lead_key);
    const salesFollowupItem* followup = followups.find(s.lead_key);
    salesBriefingLead b;
    b.order = s.order;
    b.lead_key = s.lead_key;
    b.company_name = s.company_name;
    b.metro = s.metro;
    b.business_line = s.business_line;
    b.offer = s.offer;
    // The dashboard's masked number wins when present; otherwise the handoff's raw number is
    // masked here.
    b.phone_e164_masked =
        lead != nullptr && !lead->phone_e164_masked.empty() ? lead->phone_e164_masked : maskE164(s.phone_e164);
    b.ready_for_approval = s.ready_for_approval;
    if (lead != nullptr) {
      b.crm_stage = lead->crm_stage;
      b.approval_state = lead->approval_state;
      b.next_action = lead->next_action;
      // The dashboard can only withdraw readiness. A lead the handoff marks not ready stays not
      // ready, and one it marks ready takes the dashboard's flag; without a dashboard match, the
      // handoff's flag stands.
      if (s.ready_for_approval) b.ready_for_approval = lead->ready_for_approval;
    }
    b.landing_url = s.landing_url;
    b.buyer_hypothesis = s.buyer_hypothesis;
    b.qualification_question = s.qualification_question;
    b.primary_ask = s.primary_ask;
    b.opener = s.opener;
    b.voicemail = s.voicemail;
    b.post_call_handoff = s.post_call_handoff;
    b.objection_handlers = s.objection_handlers;
    b.disqualifiers = s.disqualifiers;
    if (followup != nullptr) {
      b.followup_subject = followup->subject;
      b.followup_trigger = followup->trigger_outcome;
      b.followup_next_step = followup->next_step;
    }
    r.leads.push_back(std::move(b));
  }
  // Runs after the leads are built; it reads only r.decision and r.call_window, both set above.
  r.operator_checklist = salesBriefingChecklist(r);
  const salesDecision& decision = r.decision;
  // The cleanup approval appears only when the dashboard gave its text. The future batch entry is
  // always added, either as the text or as the reason it is unavailable, so there are one or two
  // approvals.
  if (!decision.cleanup_approval_text.empty()) {
    r.required_approvals.push_back("local cleanup approval: " + decision.cleanup_approval_text);
  }
  r.required_approvals.push_back(
      !decision.future_batch_approval_text.empty()
          ? "future batch approval: " + decision.future_batch_approval_text
          : "future batch approval unavailable until technical_go=true, packet_ready=true, and the California call "
            "window is open");
  r.do_not_actions = briefingDoNotActions();
  return r;
}

json::Ordered toJson(const SalesBriefingReport& r) {
  json::Ordered j = json::Ordered::object();
  // go_no_go is handed to the header writer rather than written separately.
  addHeader(j, r.header, HeaderKeys::kProspectNoGate, &r.decision.go_no_go);
  addDecisionFlags(j, r.decision);
  addApprovalTexts(j, r.decision);
  j["call_window"] = toJson(r.call_window);
  // Follow-up fields are written even when empty.
  j["leads"] = nullWhenEmpty(r.leads, [](const salesBriefingLead& l) {
    json::Ordered e = json::Ordered::object();
    e["order"] = l.order;
    e["lead_key"] = l.lead_key;
    e["company_name"] = l.company_name;
    e["metro"] = l.metro;
    e["business_line"] = l.business_line;
    e["offer"] = l.offer;
    e["phone_e164_masked"] = l.phone_e164_masked;
    e["crm_stage"] = l.crm_stage;
    e["approval_state"] = l.approval_state;
    e["ready_for_approval"] = l.ready_for_approval;
    e["landing_url"] = l.landing_url;
    e["buyer_hypothesis"] = l.buyer_hypothesis;
    e["qualification_question"] = l.qualification_question;
    e["primary_ask"] = l.primary_ask;
    e["opener"] = l.opener;
    e["voicemail"] = l.voicemail;
    e["post_call_handoff"] = l.post_call_handoff;
    e["objection_handlers"] = toJson(l.objection_handlers);
    e["disqualifiers"] = l.disqualifiers;
    e["followup_subject"] = l.followup_subject;
    e["followup_trigger"] = l.followup_trigger;
    e["followup_next_step"] = l.followup_next_step;
    e["next_action"] = l.next_action;
    return e;
  });
  j["safety_rules"] = r.safety_rules;
  j["outcome_logging_rules"] = r.outcome_logging_rules;
  j["operator_checklist"] = r.operator_checklist;
  j["required_approvals"] = r.required_approvals;
  j["do_not_actions"] = r.do_not_actions;
  j["next_safe_action"] = r.next_safe_action;
  addNotes(j, r.header.notes);
  return j;
}

void writeHumanSalesBriefing(Writer& w, const SalesBriefingReport& r) {
  std::string out = "sales_briefing " + decisionFields(r.decision) + " " + callWindowFields(r.call_window) +
                    " live_calling_allowed=false call_create_enabled=false next=" + r.next_safe_action + "\n";
  appendNumberedLines(out, "check", r.operator_checklist);
  appendNumberedLines(out, "approval", r.required_approvals);
  appendNumberedLines(out, "do_not", r.do_not_actions);
  // Each lead takes two lines sharing an order:key id, so order 3 gives 3: followed by the escaped
  // key; this lets the script line be matched to its summary line.
  for (const auto& l : r.leads) {
    const std::string id = std::to_string(l.order) + ":" + escapeText(l.lead_key);
    out += "lead=" + id + " company=" + goQuote(l.company_name) + " ready=" + boolText(l.ready_for_approval) +
           " metro=" + goQuote(l.metro) + " phone=" + escapeText(l.phone_e164_masked) +
           " landing_url=" + l.landing_url + " qualification=" + goQuote(l.qualification_question) +
           " primary_ask=" + goQuote(l.primary_ask) + " objections=" + std::to_string(l.objection_handlers.size()) +
           " disqualifiers=" + std::to_string(l.disqualifiers.size()) + " followup_trigger=" + l.followup_trigger +
           " next=" + goQuote(l.next_action) + "\n";
    out += "lead_script=" + id + " opener=" + goQuote(l.opener) + " voicemail=" + goQuote(l.voicemail) +
           " post_call_handoff=" + goQuote(l.post_call_handoff) + "\n";
  }
  w.write(out);
}

}  // namespace tl::ops
