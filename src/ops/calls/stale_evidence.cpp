/*
 * Reads the newest stale active calls, with what was stored from the provider and how many events
 * each has, and classifies each into an evidence state. callsStaleEvidence runs callsUnresolved,
 * gates on its header and opens its own database read. A single query returns the whole list as
 * one JSON array, which is decoded into staleEvidenceRow values and turned into staleEvidenceItem
 * values through staleEvidenceState. The summary counts are tallied in the same pass; toJson and
 * writeHumanCallsStaleEvidence only render the result.
 */
#include "ops/calls/stale_evidence.h"

#include "base/text.h"
#include "ops/decode.h"
#include "ops/calls/statuses.h"
#include "ops/probe.h"

namespace tl::ops {

namespace {

// The newest 25 stale active rows, each with the number of its events. The rows come from the
// partial index of the active rows by updated_at (db/schema.sql), walked from the 30-minute mark
// down and stopped after 25; only then are the events of those 25 call ids counted, each through
// the call_id index of the events. Ties in updated_at come in call_id order, as in the unresolved
// calls list.
constexpr std::string_view kStaleEvidenceQuery = R"SQL(
SELECT COALESCE(jsonb_agg(jsonb_build_object(
         'sales_call_id', r.id, 'call_id', r.call_id, 'provider_call_id', r.provider_call_id, 'lead_id', r.lead_id,
         'phone_e164', r.phone_e164, 'local_status', r.local_status,
         'stored_provider_status', r.stored_provider_status, 'stored_ended_reason', r.stored_ended_reason,
         'vapi_response_present', r.vapi_response_present, 'event_count', r.event_count)
         ORDER BY r.updated_at DESC, r.call_id), '[]'::jsonb)
FROM (
  SELECT s.id, s.call_id,
         COALESCE(s.vapi_response->>'id', s.vapi_response->>'callId', '') AS provider_call_id,
         s.lead_id, s.phone_e164, s.status AS local_status,
         COALESCE(s.vapi_response->>'status', '') AS stored_provider_status,
         COALESCE(s.vapi_response->>'endedReason', '') AS stored_ended_reason,
         s.vapi_response IS NOT NULL AS vapi_response_present,
         e.event_count,
         s.updated_at
  FROM (
    SELECT id, call_id, vapi_response, lead_id, phone_e164, status, updated_at
    FROM sales_calls
    WHERE status IN ('queued', 'started', 'ringing', 'in_progress')
      AND updated_at < NOW() - INTERVAL '30 minutes'
    ORDER BY updated_at DESC, call_id
    LIMIT 25
  ) s
  CROSS JOIN LATERAL (
    SELECT COUNT(*)::bigint AS event_count FROM sales_call_events WHERE sales_call_events.call_id = s.call_id
  ) e
) r
)SQL";

// One decoded element of the query's JSON array; callsStaleEvidence reads each field from the key
// of the same name.
struct staleEvidenceRow {
  std::string sales_call_id, call_id, provider_call_id, lead_id, phone_e164, local_status, stored_provider_status,
      stored_ended_reason;
  bool vapi_response_present = false;
  int64_t event_count = 0;
};

}  // namespace

// Example: " In-Progress " becomes "in_progress". Every hyphen is replaced, not just the first.
std::string statusForClassifying(std::string_view providerStatus) {
  std::string s = asciiLower(trimSpace(providerStatus));
  for (char& c : s) {
    if (c == '-') c = '_';
  }
  return s;
}

// The checks run in order and the first that holds wins. Any non-empty ended reason, even
// whitespace, or a terminal status gives provider_terminal, so a stored "in-progress" with an
// ended reason counts as terminal. An active status gives provider_still_open. An empty or unknown
// status with events or a stored response gives partial_local_evidence. Anything else gives
// needs_provider_readback.
EvidenceState staleEvidenceState(std::string_view, std::string_view storedProviderStatus,
                                 std::string_view storedEndedReason, int64_t eventCount, bool vapiResponsePresent) {
  const std::string status = statusForClassifying(storedProviderStatus);
  if (!storedEndedReason.empty() || isProviderTerminalStatus(status)) {
    return {"provider_terminal", "map provider terminal result to local final outcome"};
  }
  if (isActiveStatus(status)) {
    return {"provider_still_open", "perform read-only provider readback before local classification"};
  }
  if (eventCount > 0 || vapiResponsePresent) {
    return {"partial_local_evidence", "inspect stored events/provider response, then classify final outcome"};
  }
  return {"needs_provider_readback", "read provider call detail before any local outcome decision"};
}

Result<CallsStaleEvidenceReport> callsStaleEvidence(const Deps& deps, const Context& ctx) {
  auto unresolved = callsUnresolved(deps, ctx);
  if (!unresolved) return std::unexpected(unresolved.error());
  CallsStaleEvidenceReport r;
  r.header.command = "calls stale-evidence";
  inheritHeader(r.header, unresolved->header);
  // When the unresolved read lacks a confirmed database binding or readiness, the report goes back
  // with no items and zero counts, carrying only the inherited header and this action.
  if (!unresolved->header.canonical_db_binding_confirmed || !unresolved->header.observability_ready) {
    r.next_safe_action = "restore call observability before stale evidence readout";
    return r;
  }
  // An error result fails the command. An empty inner value means no database was opened, and the
  // report returns with the header as it now stands.
  auto opened = openForOwnReads(deps, ctx, r.header);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return r;
  DB& db = **opened;

  std::string items;
  // This query applies its own LIMIT 25 and stale cutoff. Its list can therefore differ from the
  // unresolved list's 25 rows, which include rows that are not yet stale.
  if (!db.QueryRow(ctx, kStaleEvidenceQuery, {}).Scan({&items})) {
    r.header.setUnknown("failed to read stale call evidence");
    return r;
  }
  const auto rows = decodeObjectArray<staleEvidenceRow>(items, [](JsonFields& f, staleEvidenceRow& row) {
    f.text("sales_call_id", row.sales_call_id);
    f.text("call_id", row.call_id);
    f.text("provider_call_id", row.provider_call_id);
    f.text("lead_id", row.lead_id);
    f.text("phone_e164", row.phone_e164);
    f.text("local_status", row.local_status);
    f.text("stored_provider_status", row.stored_provider_status);
    f.text("stored_ended_reason", row.stored_ended_reason);
    f.flag("vapi_response_present", row.vapi_response_present);
    f.integer("event_count", row.event_count);
  });
  if (!rows) {
    r.header.setUnknown("failed to decode stale call evidence");
    return r;
  }
  for (const auto& row : *rows) {
    const EvidenceState st = staleEvidenceState(row.local_status, row.stored_provider_status, row.stored_ended_reason,
                                                row.event_count, row.vapi_response_present);
    // The braces fill staleEvidenceItem by field order: event_count comes before
    // vapi_response_present here, and sales_call_id goes last. Reordering the struct's fields
    // would misplace these values.
    r.items.push_back({row.call_id, row.provider_call_id, row.lead_id, maskE164(row.phone_e164), row.local_status,
                       row.stored_provider_status, row.stored_ended_reason, row.event_count, row.vapi_response_present,
                       st.state, st.action, row.sales_call_id});
    // Only two of the four states get their own count; provider_terminal and
    // partial_local_evidence rows show up only in total. Example: three rows in states terminal,
    // still open and needs readback give total 3 and 1 for each of the two state counts.
    ++r.summary.total;
    if (row.event_count > 0) ++r.summary.with_events;
    if (row.vapi_response_present) ++r.summary.with_vapi_response;
    if (st.state == "provider_still_open") ++r.summary.provider_still_open;
    if (st.state == "needs_provider_readback") ++r.summary.needs_provider_readback;
  }
  r.next_safe_action =
      "use provider readback for missing/still-open evidence, then document final local outcomes before new dialing";
  return r;
}

// sales_call_id is left out, and the three optional texts are written only when non-empty.
json::Ordered toJson(const CallsStaleEvidenceReport& r) {
  json::Ordered j = json::Ordered::object();
  addHeader(j, r.header, HeaderKeys::kNoGate);
  json::Ordered items = json::Ordered::array();
  for (const auto& it : r.items) {
    json::Ordered e = json::Ordered::object();
    e["call_id"] = it.call_id;
    if (!it.provider_call_id.empty()) e["provider_call_id"] = it.provider_call_id;
    e["lead_id"] = it.lead_id;
    e["phone_e164_masked"] = it.phone_e164_masked;
    e["local_status"] = it.local_status;
    if (!it.stored_provider_status.empty()) e["stored_provider_status"] = it.stored_provider_status;
    if (!it.stored_ended_reason.empty()) e["stored_ended_reason"] = it.stored_ended_reason;
    e["event_count"] = it.event_count;
    e["vapi_response_present"] = it.vapi_response_present;
    e["evidence_state"] = it.evidence_state;
    e["suggested_action"] = it.suggested_action;
    items.push_back(std::move(e));
  }
  j["items"] = std::move(items);
  j["summary"] = {{"total", r.summary.total},
                  {"with_events", r.summary.with_events},
                  {"with_vapi_response", r.summary.with_vapi_response},
                  {"provider_still_open", r.summary.provider_still_open},
                  {"needs_provider_readback", r.summary.needs_provider_readback}};
  j["next_safe_action"] = r.next_safe_action;
  addNotes(j, r.header.notes);
  return j;
}

void writeHumanCallsStaleEvidence(Writer& w, const CallsStaleEvidenceReport& r) {
  w.write("readiness=" + r.header.observability_readiness + " ready=" + boolText(r.header.observability_ready) +
          " total=" + std::to_string(r.summary.total) +
          " provider_still_open=" + std::to_string(r.summary.provider_still_open) + " needs_provider_readback=" +
          std::to_string(r.summary.needs_provider_readback) + " next=" + r.next_safe_action + "\n");
}

}  // namespace tl::ops
