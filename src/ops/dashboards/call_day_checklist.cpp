#include "ops/dashboards/call_day_checklist.h"

#include "base/text.h"
#include "ops/playbook/outcome_guide.h"

namespace tl::ops {

namespace {

constexpr std::string_view kReady = "ready";
constexpr std::string_view kBlocked = "blocked";
constexpr std::string_view kPending = "pending_approval";

salesCallDayChecklistItem check(std::string_view name, std::string_view status, bool blocking, std::string evidence,
                                std::string nextAction) {
  return {std::string(name), std::string(status), blocking, std::move(evidence), std::move(nextAction)};
}

}  // namespace

SalesCallDayChecklistReport salesCallDayChecklistFromDashboard(const SalesDashboardReport& dashboard) {
  const SalesOutcomeGuideReport guide = salesOutcomeGuide();
  const salesDecision& d = dashboard.decision;
  const SalesCallWindowReport& window = dashboard.call_window;
  const bool fullPacket = d.packet_ready && d.ready_for_approval >= 5;
  // A candidate count that the cleanup plan could not read is no evidence of a clean queue.
  const bool cleanupObserved = d.cleanup_readiness == readiness::kReady;
  const bool clear =
      cleanupObserved && d.cleanup_candidates <= 0 && d.technical_go && fullPacket && window.window_open;
  // The dashboard's calling flags are constants of the system and always false.
  constexpr bool kCallCreateEnabled = false;
  constexpr bool kLiveCallingAllowed = false;

  SalesCallDayChecklistReport r;
  r.header.command = "sales call-day-checklist";
  auto& items = r.items;
  if (d.cleanup_candidates > 0) {
    items.push_back(check("local_cleanup", kBlocked, true, "cleanup_candidates=" + std::to_string(d.cleanup_candidates),
                          "review and apply only the exact cleanup approval text before any readiness recheck"));
  } else if (!cleanupObserved) {
    items.push_back(check("local_cleanup", kBlocked, true,
                          "cleanup candidates unavailable: cleanup plan readiness=" + d.cleanup_readiness,
                          "restore tradeloom calls cleanup-plan readout before judging local cleanup; no dialing"));
  } else {
    items.push_back(check("local_cleanup", kReady, false, "cleanup_candidates=0",
                          "rerun calls status before requesting approval"));
  }
  if (d.technical_go) {
    items.push_back(check("technical_go", kReady, false, "technical_go=true", "continue to human approval gate"));
  } else {
    items.push_back(check("technical_go", kBlocked, true, "technical_go=false",
                          "clear active-call/readback blockers before requesting approval"));
  }
  if (fullPacket) {
    items.push_back(check("approved_packet", kReady, false, "ready_for_approval=" + std::to_string(d.ready_for_approval),
                          "keep the five-lead order fixed"));
  } else {
    items.push_back(check("approved_packet", kBlocked, true,
                          "packet_ready=" + std::string(boolText(d.packet_ready)) +
                              " ready_for_approval=" + std::to_string(d.ready_for_approval),
                          "repair the packet until five approved US-only leads are ready"));
  }
  if (window.window_open) {
    items.push_back(check("california_window", kReady, false, "window_open=true",
                          "still require technical_go and exact human approval"));
  } else {
    items.push_back(check("california_window", kBlocked, true, "window_open=false",
                          "wait for " + window.next_window_start + " to " + window.next_window_end));
  }
  if (guide.items.size() >= 7 && !guide.followup_send_enabled) {
    items.push_back(check("outcome_logging", kReady, false,
                          "outcome_rules=" + std::to_string(guide.items.size()) +
                              " followup_send_enabled=" + boolText(guide.followup_send_enabled),
                          "use sales outcome-guide immediately after any real outcome"));
  } else {
    items.push_back(check("outcome_logging", kBlocked, true, "outcome guide incomplete",
                          "repair outcome-guide before dialing"));
  }
  if (kCallCreateEnabled || kLiveCallingAllowed) {
    items.push_back(check("no_auto_actions", kBlocked, true, "call creation is unexpectedly enabled",
                          "disable call creation before reviewing packet"));
  } else {
    items.push_back(check("no_auto_actions", kReady, false, "call_create_enabled=false live_calling_allowed=false",
                          "keep no-dial mode until every gate is green and explicitly approved"));
  }
  if (clear) {
    items.push_back(check("explicit_batch_approval", kPending, true, "future_batch_approval_text required",
                          "request exact future_batch_approval_text from the owner; do not create calls from this "
                          "checklist"));
  } else {
    items.push_back(check("explicit_batch_approval", kBlocked, true, "future_batch_approval_text required",
                          "do not request batch approval until cleanup, technical_go, packet, and California window "
                          "are ready"));
  }

  for (const auto& it : items) {
    if (it.status == kReady) {
      ++r.summary.ready;
    } else if (it.status == kPending) {
      ++r.summary.pending;
    } else if (it.blocking) {
      ++r.summary.blocked;
    }
  }
  r.summary.total_checks = static_cast<int64_t>(items.size());
  r.next_safe_action = r.summary.blocked == 0 && r.summary.pending >= 1
                           ? "request exact batch approval text; do not create calls until approval is present"
                           : "clear blocked checklist items before requesting final batch approval; no dialing";
  r.decision = d;
  r.header.canonical_db_binding_confirmed = dashboard.header.canonical_db_binding_confirmed;
  r.call_window = window;
  r.required_commands = {
      "tradeloom operator snapshot", "tradeloom calls status",    "tradeloom sales dashboard",
      "tradeloom sales call-window", "tradeloom sales briefing", "tradeloom sales outcome-guide",
  };
  r.header.notes = {
      "read-only call-day checklist; no calls, cleanup writes, provider writes, Ads mutation, push, or deploy"};
  return r;
}

Result<SalesCallDayChecklistReport> salesCallDayChecklist(const CLI& cli, const Context& ctx) {
  auto d = salesDashboard(cli, ctx);
  if (!d) return std::unexpected(d.error());
  return salesCallDayChecklistFromDashboard(*d);
}

json::Ordered toJson(const SalesCallDayChecklistReport& r) {
  json::Ordered j = json::Ordered::object();
  j["command"] = r.header.command;
  j["read_only"] = true;
  j["go_no_go"] = r.decision.go_no_go;
  addDecisionFlags(j, r.decision);
  addDerivedGateFlags(j, r.header);
  j["call_window"] = toJson(r.call_window);
  json::Ordered items = json::Ordered::array();
  for (const auto& it : r.items) {
    json::Ordered e = json::Ordered::object();
    e["name"] = it.name;
    e["status"] = it.status;
    e["blocking"] = it.blocking;
    e["evidence"] = it.evidence;
    e["next_action"] = it.next_action;
    items.push_back(std::move(e));
  }
  j["items"] = std::move(items);
  json::Ordered s = json::Ordered::object();
  s["ready"] = r.summary.ready;
  s["blocked"] = r.summary.blocked;
  s["pending"] = r.summary.pending;
  s["total_checks"] = r.summary.total_checks;
  j["summary"] = std::move(s);
  j["required_commands"] = r.required_commands;
  j["next_safe_action"] = r.next_safe_action;
  addNotes(j, r.header.notes);
  return j;
}

void writeHumanSalesCallDayChecklist(Writer& w, const SalesCallDayChecklistReport& r) {
  std::string out = "sales_call_day_checklist read_only=true " + decisionFields(r.decision) + " window=" + r.call_window.window_status + " window_open=" + boolText(r.call_window.window_open) +
                    " blocked=" + std::to_string(r.summary.blocked) + " pending=" + std::to_string(r.summary.pending) +
                    " live_calling_allowed=false call_create_enabled=false next=" + r.next_safe_action + "\n";
  for (const auto& it : r.items) {
    out += "check=" + it.name + " status=" + it.status + " blocking=" + boolText(it.blocking) +
           " evidence=" + goQuote(it.evidence) + " next=" + goQuote(it.next_action) + "\n";
  }
  w.write(out);
}

}  // namespace tl::ops
