/*
 * Builds the sales readiness report by running health, calls status and CRM status, then turning
 * their headers, table flags and counts into five gates in a fixed order: canonical DB binding,
 * call observability, active call queue, CRM lead queue and human approval. Each gate carries a
 * status, a blocking flag, an evidence string and, when blocking, a next action. The report's next
 * safe action is the first blocking gate's action, and the three source reports' notes are merged
 * into its header.
 */
#include "ops/gating/readiness.h"

#include "base/text.h"
#include "ops/calls/status.h"
#include "ops/crm/status.h"
#include "ops/health.h"
#include "ops/calls/statuses.h"
#include "ops/probe.h"

namespace tl::ops {

namespace {

constexpr std::string_view kFixBindingBeforeSalesState =
    "fix canonical Staplebox DB binding before reading sales state";
constexpr std::string_view kRestoreCalls = "restore sales call/event tables and readback before any proof call";
constexpr std::string_view kCleanupActive =
    "run tradeloom calls cleanup-plan, review the rollback SQL preview, and apply local artifact cleanup only "
    "after explicit approval";
// Counts that calls status could not read are no evidence of an empty queue: the gate blocks
// until they have been observed.
constexpr std::string_view kObserveActive =
    "restore tradeloom calls status readout before judging the active call queue; no dialing";
constexpr std::string_view kRestoreCRM =
    "run make migrate-up for migrations/021_crm_leads.up.sql, then seed/import the approved lead queue";
constexpr std::string_view kRequestApprovalAfterGates = "request approval only after technical gates are green";

}  // namespace

std::string statusFromBool(bool ready) { return std::string(ready ? readiness::kReady : readiness::kBlocked); }

std::string nextActionIf(bool blocking, std::string_view text) { return blocking ? std::string(text) : ""; }

// Gates are scanned in the order they were built, so canonical_db wins over later gates. A
// blocking gate with a blank action is skipped, and when none is found the result is empty.
std::string firstBlockingNextAction(const std::vector<salesGate>& gates) {
  for (const auto& g : gates) {
    if (g.blocking && !trimSpace(g.next_action).empty()) return g.next_action;
  }
  return "";
}

Result<SalesReadinessReport> salesReadiness(const Deps& deps, const Context& ctx) {
  auto h = health(deps, ctx);
  if (!h) return std::unexpected(h.error());
  auto calls = callsStatus(deps, ctx);
  if (!calls) return std::unexpected(calls.error());
  auto crm = crmStatus(deps, ctx);
  if (!crm) return std::unexpected(crm.error());

  // The binding counts as confirmed only when all three source reports confirm it; one unconfirmed
  // report makes the canonical_db gate block.
  const bool confirmed = h->header.canonical_db_binding_confirmed && calls->header.canonical_db_binding_confirmed &&
                         crm->header.canonical_db_binding_confirmed;
  SalesReadinessReport r;
  r.header.command = "sales readiness";

  r.gates.push_back({"canonical_db", statusFromBool(confirmed), !confirmed,
                     "database=" + h->config.database_name + " host=" + h->config.database_host,
                     nextActionIf(!confirmed, kFixBindingBeforeSalesState)});

  // The gate's status is the calls report's own readiness word, but the gate blocks unless that
  // report is ready and its tables are available.
  const bool callsObserved = calls->header.observability_ready && calls->tables.available;
  r.gates.push_back({"call_observability", calls->header.observability_readiness, !callsObserved,
                     "sales_calls=" + std::string(boolText(calls->tables.sales_calls)) +
                         " sales_call_events=" + boolText(calls->tables.sales_call_events) +
                         " total_calls=" + std::to_string(calls->summary.total_calls) +
                         " total_events=" + std::to_string(calls->summary.total_events),
                     nextActionIf(!callsObserved, kRestoreCalls)});

  // Counts are read only from a ready calls report; otherwise the else branch blocks the gate
  // instead of taking missing counts as zero.
  if (calls->header.observability_ready) {
    int64_t active[4] = {};
    for (size_t i = 0; i < 4; ++i) {
      // A status absent from counts_by_status stays 0. The evidence names the four slots queued,
      // started, ringing and in_progress, in this order.
      const auto it = calls->counts_by_status.find(std::string(kActiveStatuses[i]));
      if (it != calls->counts_by_status.end()) active[i] = it->second;
    }
    // Any active call, for example a single ringing one, makes this gate blocked and points at the
    // cleanup plan.
    const bool busy = active[0] + active[1] + active[2] + active[3] > 0;
    r.gates.push_back({"active_call_queue", statusFromBool(!busy), busy,
                       "queued=" + std::to_string(active[0]) + " started=" + std::to_string(active[1]) +
                           " ringing=" + std::to_string(active[2]) + " in_progress=" + std::to_string(active[3]),
                       nextActionIf(busy, kCleanupActive)});
  } else {
    r.gates.push_back(
        {"active_call_queue", std::string(readiness::kBlocked), true,
         "active call counts unavailable: calls status readiness=" + calls->header.observability_readiness,
         std::string(kObserveActive)});
  }

  const bool crmObserved = crm->header.observability_ready && crm->tables.available;
  r.gates.push_back({"crm_lead_queue", crm->header.observability_readiness, !crmObserved,
                     "crm_leads=" + std::string(boolText(crm->tables.crm_leads)) +
                         " total_leads=" + std::to_string(crm->summary.total_leads),
                     nextActionIf(!crmObserved, kRestoreCRM)});

  // This gate always blocks, so the report's readiness below is always blocked and its next safe
  // action is never empty.
  r.gates.push_back({"human_approval", std::string(readiness::kBlocked), true,
                     "live calls require explicit per-batch approval", std::string(kRequestApprovalAfterGates)});

  bool anyBlocking = false;
  for (const auto& g : r.gates) anyBlocking = anyBlocking || g.blocking;
  r.header.observability_readiness = anyBlocking ? readiness::kBlocked : readiness::kReady;
  // This flag rests on the binding and the calls report only; the CRM report's readiness shows up
  // in its own gate.
  r.header.observability_ready = confirmed && calls->header.observability_ready;
  r.header.canonical_db_binding_confirmed = confirmed;
  r.next_safe_action = firstBlockingNextAction(r.gates);
  for (const auto* notes : {&h->header.notes, &calls->header.notes, &crm->header.notes}) {
    appendNotes(r.header.notes, *notes);
  }
  return r;
}

json::Ordered toJson(const SalesReadinessReport& r) {
  json::Ordered j = json::Ordered::object();
  addHeader(j, r.header, HeaderKeys::kProspect);
  json::Ordered gates = json::Ordered::array();
  for (const auto& g : r.gates) {
    json::Ordered e = json::Ordered::object();
    e["name"] = g.name;
    e["status"] = g.status;
    e["blocking"] = g.blocking;
    e["evidence"] = g.evidence;
    if (!g.next_action.empty()) e["next_action"] = g.next_action;
    gates.push_back(std::move(e));
  }
  j["gates"] = std::move(gates);
  j["next_safe_action"] = r.next_safe_action;
  addNotes(j, r.header.notes);
  return j;
}

// The human form is one line, and it writes prospect_calling_allowed as false whatever the gates
// say.
void writeHumanSalesReadiness(Writer& w, const SalesReadinessReport& r) {
  w.write("readiness=" + r.header.observability_readiness + " observability_ready=" +
          boolText(r.header.observability_ready) + " prospect_calling_allowed=false next=" + r.next_safe_action + "\n");
}

}  // namespace tl::ops
