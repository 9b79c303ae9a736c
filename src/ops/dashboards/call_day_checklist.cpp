/*
 * Turns one sales dashboard into a fixed seven-step call-day checklist. The facts that several
 * checks share are computed once into ChecklistFacts. Each entry of kChecklistChecks then judges
 * them, in table order, into a verdict that becomes one item. The summary counts those items and
 * picks the next action. The last check can never be ready: at best it is pending, waiting for the
 * owner's exact batch approval text.
 */
#include "ops/dashboards/call_day_checklist.h"

#include "base/text.h"
#include "ops/playbook/outcome_guide.h"

namespace tl::ops {

namespace {

// Status of a check left with nothing but a human approval; it still counts as blocking, yet is
// tallied apart from blocked.
constexpr std::string_view kPendingApproval = "pending_approval";

// What a check is judged on: the dashboard's decision and window, a fresh outcome guide, and
// the three facts that more than one check reads.
struct ChecklistFacts {
  // References into the dashboard and the guide; the facts must not outlive either, which holds
  // because they exist only inside salesCallDayChecklistFromDashboard.
  const salesDecision& d;
  const SalesCallWindowReport& window;
  const SalesOutcomeGuideReport& guide;
  bool fullPacket;
  bool cleanupObserved;
  // Covers cleanup, technical_go, packet and window but not outcome logging, so the last check can
  // be pending while outcome_logging is blocked.
  bool clear;
};

// A check's verdict: its status, whether it blocks, its evidence and its next action.
struct CheckVerdict {
  std::string_view status;
  // True for blocked and pending, false only for ready.
  bool blocking;
  std::string evidence;
  std::string next_action;
};

CheckVerdict checkReady(std::string evidence, std::string nextAction) {
  return {readiness::kReady, false, std::move(evidence), std::move(nextAction)};
}
CheckVerdict checkBlocked(std::string evidence, std::string nextAction) {
  return {readiness::kBlocked, true, std::move(evidence), std::move(nextAction)};
}
CheckVerdict checkPending(std::string evidence, std::string nextAction) {
  return {kPendingApproval, true, std::move(evidence), std::move(nextAction)};
}

// The dashboard's calling flags are constants of the system and always false.
constexpr bool kCallCreateEnabled = false;
constexpr bool kLiveCallingAllowed = false;

struct ChecklistCheck {
  std::string_view name;
  // A plain function pointer, so each judge must be a lambda without captures; it reads everything
  // from the facts.
  CheckVerdict (*judge)(const ChecklistFacts&);
};

// The checks in the order they must clear.
const ChecklistCheck kChecklistChecks[] = {
    {"local_cleanup",
     [](const ChecklistFacts& f) {
       // A positive count blocks before readiness is looked at, so even a count from a plan that
       // was not ready still blocks.
       if (f.d.cleanup_candidates > 0) {
         return checkBlocked("cleanup_candidates=" + std::to_string(f.d.cleanup_candidates),
                             "review and apply only the exact cleanup approval text before any readiness recheck");
       }
       // With zero candidates but a cleanup plan that is not ready, the zero is not trusted and
       // the check stays blocked.
       if (!f.cleanupObserved) {
         return checkBlocked("cleanup candidates unavailable: cleanup plan readiness=" + f.d.cleanup_readiness,
                             "restore tradeloom calls cleanup-plan readout before judging local cleanup; no dialing");
       }
       return checkReady("cleanup_candidates=0", "rerun calls status before requesting approval");
     }},
    {"technical_go",
     [](const ChecklistFacts& f) {
       if (f.d.technical_go) return checkReady("technical_go=true", "continue to human approval gate");
       return checkBlocked("technical_go=false", "clear active-call/readback blockers before requesting approval");
     }},
    {"approved_packet",
     [](const ChecklistFacts& f) {
       // fullPacket needs packet_ready and at least five ready leads; packet_ready with four ready
       // leads is blocked here.
       if (f.fullPacket) {
         return checkReady("ready_for_approval=" + std::to_string(f.d.ready_for_approval),
                           "keep the five-lead order fixed");
       }
       return checkBlocked("packet_ready=" + std::string(boolText(f.d.packet_ready)) +
                               " ready_for_approval=" + std::to_string(f.d.ready_for_approval),
                           "repair the packet until five approved US-only leads are ready");
     }},
    {"california_window",
     [](const ChecklistFacts& f) {
       if (f.window.window_open) {
         return checkReady("window_open=true", "still require technical_go and exact human approval");
       }
       return checkBlocked("window_open=false",
                           "wait for " + f.window.next_window_start + " to " + f.window.next_window_end);
     }},
    {"outcome_logging",
     [](const ChecklistFacts& f) {
       // Needs at least seven outcome rules with follow-up sending off; six rules, or sending on,
       // blocks.
       if (f.guide.items.size() >= 7 && !f.guide.followup_send_enabled) {
         return checkReady("outcome_rules=" + std::to_string(f.guide.items.size()) +
                               " followup_send_enabled=" + boolText(f.guide.followup_send_enabled),
                           "use sales outcome-guide immediately after any real outcome");
       }
       return checkBlocked("outcome guide incomplete", "repair outcome-guide before dialing");
     }},
    {"no_auto_actions",
     [](const ChecklistFacts&) {
       // Both constants are false, so this branch is never taken and the check is always ready.
       if (kCallCreateEnabled || kLiveCallingAllowed) {
         return checkBlocked("call creation is unexpectedly enabled", "disable call creation before reviewing packet");
       }
       return checkReady("call_create_enabled=false live_calling_allowed=false",
                         "keep no-dial mode until every gate is green and explicitly approved");
     }},
    {"explicit_batch_approval",
     [](const ChecklistFacts& f) {
       // Never ready: pending when every gate that clear covers has passed, otherwise blocked.
       if (f.clear) {
         return checkPending(
             "future_batch_approval_text required",
             "request exact future_batch_approval_text from the owner; do not create calls from this checklist");
       }
       return checkBlocked("future_batch_approval_text required",
                           "do not request batch approval until cleanup, technical_go, packet, and California window "
                           "are ready");
     }},
};

}  // namespace

SalesCallDayChecklistReport salesCallDayChecklistFromDashboard(const SalesDashboardReport& dashboard) {
  // The outcome guide is built fresh on each call.
  const SalesOutcomeGuideReport guide = salesOutcomeGuide();
  const salesDecision& d = dashboard.decision;
  const SalesCallWindowReport& window = dashboard.call_window;
  // For example, packet_ready=true with ready_for_approval=5 is a full packet; with 4 it is not.
  const bool fullPacket = d.packet_ready && d.ready_for_approval >= 5;
  // A candidate count that the cleanup plan could not read is no evidence of a clean queue.
  const bool cleanupObserved = d.cleanup_readiness == readiness::kReady;
  const bool clear = cleanupObserved && d.cleanup_candidates <= 0 && d.technical_go && fullPacket && window.window_open;
  const ChecklistFacts facts{d, window, guide, fullPacket, cleanupObserved, clear};

  SalesCallDayChecklistReport r;
  r.header.command = "sales call-day-checklist";
  auto& items = r.items;
  for (const ChecklistCheck& c : kChecklistChecks) {
    CheckVerdict v = c.judge(facts);
    items.push_back(
        {std::string(c.name), std::string(v.status), v.blocking, std::move(v.evidence), std::move(v.next_action)});
  }

  // Every verdict is ready, pending, or blocked with blocking set, so each item falls in exactly
  // one count and the three add up to total_checks.
  for (const auto& it : items) {
    if (it.status == readiness::kReady) {
      ++r.summary.ready;
    } else if (it.status == kPendingApproval) {
      ++r.summary.pending;
    } else if (it.blocking) {
      ++r.summary.blocked;
    }
  }
  r.summary.total_checks = static_cast<int64_t>(items.size());
  // Only an all-clear run takes the first text: pending comes only from the last check when clear
  // holds, and blocked must be 0, so outcome logging must be ready too. For example, 6 ready and 1
  // pending asks for the approval text, while any blocked item gives the second text.
  r.next_safe_action = r.summary.blocked == 0 && r.summary.pending >= 1
                           ? "request exact batch approval text; do not create calls until approval is present"
                           : "clear blocked checklist items before requesting final batch approval; no dialing";
  // Decision and window are copied after the checks run; the checks read them through the facts.
  r.decision = d;
  r.header.canonical_db_binding_confirmed = dashboard.header.canonical_db_binding_confirmed;
  r.call_window = window;
  r.required_commands = {
      "tradeloom operator snapshot", "tradeloom calls status",   "tradeloom sales dashboard",
      "tradeloom sales call-window", "tradeloom sales briefing", "tradeloom sales outcome-guide",
  };
  r.header.notes = {
      "read-only call-day checklist; no calls, cleanup writes, provider writes, Ads mutation, push, or deploy"};
  return r;
}

// Runs the dashboard once and passes its error through; everything else comes from the builder
// above, which takes an existing dashboard.
Result<SalesCallDayChecklistReport> salesCallDayChecklist(const Deps& deps, const Context& ctx) {
  auto d = salesDashboard(deps, ctx);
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
  // Written as an array even when empty, though the table always yields seven items.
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
  std::string out = "sales_call_day_checklist read_only=true " + decisionFields(r.decision) + " " +
                    callWindowFields(r.call_window) + " blocked=" + std::to_string(r.summary.blocked) +
                    " pending=" + std::to_string(r.summary.pending) +
                    " live_calling_allowed=false call_create_enabled=false next=" + r.next_safe_action + "\n";
  // One line per check in table order, with evidence and next action quoted.
  for (const auto& it : r.items) {
    out += "check=" + it.name + " status=" + it.status + " blocking=" + boolText(it.blocking) +
           " evidence=" + goQuote(it.evidence) + " next=" + goQuote(it.next_action) + "\n";
  }
  w.write(out);
}

}  // namespace tl::ops
