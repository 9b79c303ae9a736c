/*
 * Builds the sales dashboard by running the handoff and then the CRM queue, and joining each
 * packet lead with its queue row and follow-up by lead key. Once salesDashboard has filled the
 * decision and the call window, it derives the next steps and the no-dial acceleration plan from
 * them. Both helpers read only those fields, so they must run after them. toJson and
 * writeHumanSalesDashboard render the finished report as ordered JSON and as one block of text.
 */
#include "ops/dashboards/dashboard.h"

#include "base/text.h"

namespace tl::ops {

namespace {

// A full five-lead packet ready for approval.
bool fullPacket(const salesDecision& d) { return d.packet_ready && d.ready_for_approval >= 5; }

// Both the next steps and the pre-call gates use this, so the window they name reads alike in
// each.
std::string windowSpan(const SalesCallWindowReport& w) { return w.next_window_start + " to " + w.next_window_end; }

}  // namespace

// Steps are added in a fixed order: cleanup, then technical blockers, the window wait, the packet
// state and last the call or no-call line. Two steps always appear and three depend on the
// decision, so a run yields two to five.
std::vector<std::string> salesDashboardNextSteps(const SalesDashboardReport& r) {
  const salesDecision& d = r.decision;
  const SalesCallWindowReport& window = r.call_window;
  std::vector<std::string> steps;
  if (d.cleanup_candidates > 0) {
    steps.emplace_back("review and approve the exact local cleanup text before any new readiness check");
  }
  if (!d.technical_go) {
    steps.emplace_back(
        "rerun tradeloom sales dashboard after blockers clear; continue no-dial mode until technical_go=true");
  }
  if (!window.window_open) steps.push_back("wait for California call window: " + windowSpan(window));
  steps.emplace_back(fullPacket(d) ? "keep the 5-lead packet fixed and do not expand or reorder it"
                                   : "repair the sales packet until five approved US leads are ready");
  // Asking for the batch approval needs all three: technical_go, a full packet and an open window.
  // With four ready leads and everything else true, this still gives the do-not-create line.
  steps.emplace_back(d.technical_go && fullPacket(d) && window.window_open
                         ? "request the exact future_batch_approval_text from the owner before creating any call"
                         : "do not create calls; prepare follow-up surfaces and observability only");
  return steps;
}

// The mode is always no_dial_revenue_prep. work_now gets three fixed items and a packet item, plus
// an observability item when technical_go is false.
salesAccelerationPlan salesDashboardAccelerationPlan(const SalesDashboardReport& r) {
  const salesDecision& d = r.decision;
  salesAccelerationPlan p;
  p.mode = "no_dial_revenue_prep";
  p.work_now = {
      "keep the approved California packet fixed and rehearse per-lead objections/disqualifiers",
      "tighten called-by-tessa landing and follow-up handoff surfaces while dialing is gated",
      "prepare CRM outcome logging so the first approved call can be classified immediately",
  };
  p.work_now.emplace_back(
      fullPacket(d)
          ? "keep the 5-lead order fixed: do not add, reorder, or substitute leads without a new packet review"
          : "repair lead quality until five approved US leads are ready");
  if (!d.technical_go)
    p.work_now.emplace_back("improve observability and cleanup evidence instead of attempting calls");

  // The cleanup gate, when present, comes before the three fixed gates, and the closed-window gate
  // comes after them.
  if (d.cleanup_candidates > 0) {
    p.pre_call_gates.emplace_back(
        "local stale-call cleanup must be explicitly approved and applied before readiness recheck");
  }
  p.pre_call_gates.emplace_back("technical_go must be true");
  p.pre_call_gates.emplace_back("call_create_enabled must stay false until exact human approval is present");
  p.pre_call_gates.emplace_back("exact future_batch_approval_text must be provided before any call creation");
  if (!r.call_window.window_open) {
    p.pre_call_gates.push_back("California call window must be open: next " + windowSpan(r.call_window));
  }

  // Review is always the first owner action; cleanup approval is added only while candidates
  // exist.
  p.owner_actions.emplace_back("review the dashboard blockers before approving any sales action");
  if (d.cleanup_candidates > 0) {
    p.owner_actions.emplace_back(
        "approve the exact cleanup_approval_text only if local stale-call cleanup is intended");
  }
  p.do_not_actions = {
      "do not create calls from this dashboard",
      "do not retry or expand the California packet",
      "do not push, deploy, mutate Ads, or write cleanup rows as part of this read-only view",
  };
  return p;
}

// The handoff runs before the CRM queue, and an error from either returns at once, so a failed
// handoff never reaches the queue.
Result<SalesDashboardReport> salesDashboard(const Deps& deps, const Context& ctx) {
  auto handoff = salesHandoff(deps, ctx);
  if (!handoff) return std::unexpected(handoff.error());
  auto queue = crmQueue(deps, ctx);
  if (!queue) return std::unexpected(queue.error());

  SalesDashboardReport r;
  r.header = combinedHeader("sales dashboard", {&handoff->header, &queue->header});
  // The decision and the next safe action are taken from the handoff unchanged.
  r.decision = handoff->decision;
  // The window is computed here from deps rather than taken from the handoff, so its open state
  // belongs to this run.
  r.call_window = salesCallWindow(deps);
  r.crm_queue = queue->summary;
  r.next_safe_action = handoff->next_safe_action;

  // Both indexes are keyed by lead_key. A packet lead absent from either gets nullptr and falls
  // back below. Rows follow the handoff's lead order and count, so queue items outside the packet
  // are not shown.
  const LeadIndex queued(queue->items);
  const LeadIndex followups(handoff->followups);
  for (const auto& script : handoff->leads) {
    const crmQueueItem* item = queued.find(script.lead_key);
    const salesFollowupItem* followup = followups.find(script.lead_key);
    salesDashboardLead lead;
    lead.order = script.order;
    lead.lead_key = script.lead_key;
    lead.company_name = script.company_name;
    lead.business_line = script.business_line;
    lead.offer = script.offer;
    lead.metro = script.metro;
    lead.landing_url = script.landing_url;
    if (item != nullptr) {
      lead.phone_e164_masked = item->phone_e164_masked;
      lead.crm_stage = item->crm_stage;
      lead.approval_state = item->approval_state;
      lead.next_action = item->next_action;
      // Ready only when both the packet script and the queue row say so; either false makes the
      // lead not ready.
      lead.ready_for_approval = script.ready_for_approval && item->ready_for_approval;
    } else {
      // The queue lists at most 25 leads: a packet lead beyond them is shown with the CRM state
      // the packet read for it in this run, never as less than it is.
      lead.phone_e164_masked = maskE164(script.phone_e164);
      lead.crm_stage = script.crm.crm_stage;
      lead.approval_state = script.crm.approval_state;
      lead.next_action = script.crm.next_action;
      // The same rule is applied to the packet's own CRM read: script readiness combined with what
      // leadReadyForApproval decides from that approval state, stage and do-not-call flag.
      lead.ready_for_approval =
          script.ready_for_approval &&
          leadReadyForApproval(script.crm.approval_state, script.crm.crm_stage, script.crm.do_not_call);
    }
    // Without a follow-up, the subject and message stay empty strings.
    if (followup != nullptr) {
      lead.followup_subject = followup->subject;
      lead.followup_message = followup->message;
    }
    r.leads.push_back(std::move(lead));
  }
  // These two read r.decision and r.call_window, so they must follow the assignments above.
  r.next_steps = salesDashboardNextSteps(r);
  r.acceleration_plan = salesDashboardAccelerationPlan(r);
  return r;
}

json::Ordered toJson(const salesAccelerationPlan& p) {
  json::Ordered j = json::Ordered::object();
  j["mode"] = p.mode;
  j["work_now"] = p.work_now;
  j["pre_call_gates"] = p.pre_call_gates;
  j["owner_actions"] = p.owner_actions;
  j["do_not_actions"] = p.do_not_actions;
  return j;
}

// The ordered object keeps keys in insertion order. An empty lead list is written through
// nullWhenEmpty.
json::Ordered toJson(const SalesDashboardReport& r) {
  json::Ordered j = json::Ordered::object();
  addHeader(j, r.header, HeaderKeys::kProspectNoGate, &r.decision.go_no_go);
  addDecisionFlags(j, r.decision);
  addApprovalTexts(j, r.decision);
  j["call_window"] = toJson(r.call_window);
  j["crm_queue"] = toJson(r.crm_queue);
  j["leads"] = nullWhenEmpty(r.leads, [](const salesDashboardLead& l) {
    json::Ordered e = json::Ordered::object();
    e["order"] = l.order;
    e["lead_key"] = l.lead_key;
    e["company_name"] = l.company_name;
    e["business_line"] = l.business_line;
    e["offer"] = l.offer;
    e["phone_e164_masked"] = l.phone_e164_masked;
    e["metro"] = l.metro;
    e["crm_stage"] = l.crm_stage;
    e["approval_state"] = l.approval_state;
    e["ready_for_approval"] = l.ready_for_approval;
    e["landing_url"] = l.landing_url;
    e["followup_subject"] = l.followup_subject;
    e["followup_message"] = l.followup_message;
    e["next_action"] = l.next_action;
    return e;
  });
  j["acceleration_plan"] = toJson(r.acceleration_plan);
  j["next_steps"] = r.next_steps;
  j["next_safe_action"] = r.next_safe_action;
  addNotes(j, r.header.notes);
  return j;
}

// The whole text is built first and written with a single call. live_calling_allowed is always
// printed false. Company, metro, subject and next action go through goQuote, while landing_url is
// appended as it is.
void writeHumanSalesDashboard(Writer& w, const SalesDashboardReport& r) {
  std::string out = decisionFields(r.decision) + " crm_ready=" + std::to_string(r.crm_queue.ready_for_approval) + " " +
                    callWindowFields(r.call_window) + " live_calling_allowed=false next=" + r.next_safe_action + "\n";
  appendNumberedLines(out, "next_step", r.next_steps);
  appendNumberedLines(out, "work_now", r.acceleration_plan.work_now);
  appendNumberedLines(out, "pre_call_gate", r.acceleration_plan.pre_call_gates);
  appendNumberedLines(out, "do_not", r.acceleration_plan.do_not_actions);
  appendApprovalLines(out, r.decision);
  for (const auto& l : r.leads) {
    out += "lead=" + std::to_string(l.order) + ":" + escapeText(l.lead_key) + " company=" + goQuote(l.company_name) +
           " ready=" + boolText(l.ready_for_approval) + " metro=" + goQuote(l.metro) +
           " phone=" + escapeText(l.phone_e164_masked) + " landing_url=" + l.landing_url +
           " followup_subject=" + goQuote(l.followup_subject) + " next=" + goQuote(l.next_action) + "\n";
  }
  w.write(out);
}

}  // namespace tl::ops
