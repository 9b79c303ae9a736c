/*
 * Reads the provider's side of each stale call for tradeloom calls provider-readback.
 * callsProviderReadback takes the stale evidence report, skips items already provider_terminal,
 * picks a provider id for each remaining item and fetches its detail through deps. Items whose id
 * is not UUID-shaped get readback_unavailable without a fetch, failed fetches get readback_error,
 * and fetched details are classified by providerReadbackState. The cleanup plan builds on this
 * report and treats readback_unavailable items as its candidates.
 */
#include "ops/calls/provider_readback.h"

#include "base/text.h"
#include "ops/calls/statuses.h"
#include "ops/probe.h"
#include "ops/provider.h"

namespace tl::ops {

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Checks shape only: after trimming, 36 characters with hyphens at 8, 13, 18 and 23 and hex digits
// of either case elsewhere, so 123e4567-e89b-12d3-a456-426614174000 passes; version bits are not
// checked.
bool looksLikeUUID(std::string_view raw) {
  const std::string_view s = trimSpace(raw);
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!isHexDigit(s[i])) {
      return false;
    }
  }
  return true;
}

// The local status and the provider start time are accepted but unused. Checks run in order and
// the first match wins, so a terminal readback that disagrees with a non-blank stored status is a
// mismatch even when a transcript exists.
EvidenceState providerReadbackState(std::string_view, std::string_view storedProviderStatus,
                                    std::string_view providerStatus, std::string_view, std::string_view providerEndedAt,
                                    bool transcriptPresent, int64_t eventCount) {
  const std::string provider = statusForClassifying(providerStatus);
  const std::string stored = statusForClassifying(storedProviderStatus);
  // A non-blank ended-at makes the call terminal even when the provider status alone is not.
  const bool terminal = isProviderTerminalStatus(provider) || !trimSpace(providerEndedAt).empty();
  // Both statuses pass through statusForClassifying before the comparison, and a blank stored
  // status never counts as a mismatch.
  if (terminal && !stored.empty() && stored != provider) {
    return {"provider_terminal_mismatch", "sync local and stored provider terminal outcome before any new dialing"};
  }
  if (terminal && transcriptPresent) {
    return {"provider_terminal", "classify terminal provider outcome locally and keep no-dial gate closed"};
  }
  if (terminal) {
    return {"provider_terminal", "classify terminal provider outcome locally and record transcript if available"};
  }
  const char* kOpen = "provider is still open; keep no-dial gate closed and wait for terminal readback";
  if (isActiveStatus(provider)) {
    return {eventCount > 0 ? "provider_still_open_with_events" : "provider_still_open", kOpen};
  }
  if (transcriptPresent) {
    return {"provider_transcript_only", "classify stored transcript with final outcome before any new dialing"};
  }
  return {"provider_unknown", "read provider dashboard or retry read-only readback before any new dialing"};
}

Result<CallsProviderReadbackReport> callsProviderReadback(const Deps& deps, const Context& ctx) {
  auto stale = callsStaleEvidence(deps, ctx);
  if (!stale) return std::unexpected(stale.error());
  CallsProviderReadbackReport r;
  r.header.command = "calls provider-readback";
  inheritHeader(r.header, stale->header);
  // Without a confirmed canonical database and ready observability the report ends here, with no
  // items and zero counts.
  if (!stale->header.canonical_db_binding_confirmed || !stale->header.observability_ready) {
    r.next_safe_action = "restore call observability before provider readback";
    return r;
  }
  // The provider's key and address come from the run's settings (the .env files included).
  auto cfg = deps.loadConfig();
  // When the configuration fails to load or has no settings, the process settings are used
  // instead.
  const auto settings = cfg && (*cfg)->settings ? (*cfg)->settings : Settings::process();
  for (const auto& s : stale->items) {
    // Items already terminal in the stale evidence are neither fetched nor counted in total.
    if (s.evidence_state == "provider_terminal") continue;
    providerReadbackItem it;
    std::string id(trimSpace(s.provider_call_id));
    // A blank provider id falls back to the call id, but only when that call id is UUID-shaped.
    if (id.empty() && looksLikeUUID(s.call_id)) id = s.call_id;
    it.call_id = s.call_id;
    it.provider_call_id = id;
    it.lead_id = s.lead_id;
    it.phone_e164_masked = s.phone_e164_masked;
    it.local_status = s.local_status;
    it.stored_provider_status = s.stored_provider_status;
    it.event_count = s.event_count;
    it.sales_call_id = s.sales_call_id;
    ++r.summary.total;
    // No UUID-shaped id means no fetch: the item is readback_unavailable, counted as an error, and
    // becomes a cleanup candidate.
    if (id.empty() || !looksLikeUUID(id)) {
      it.evidence_state = "readback_unavailable";
      it.suggested_action =
          "classify as local/mock artifact or inspect provider dashboard; provider_call_id is not a VAPI UUID";
      it.readback_error = "provider_call_id is missing or not a VAPI UUID";
      ++r.summary.errors;
    } else if (auto detail = deps.fetchCallDetail(ctx, *settings, id); !detail) {
      // Matched by exact error text; the message is told once for each item that fails this way.
      if (detail.error().text == "VAPI_API_KEY is required") {
        deps.tell("provider readback skipped: VAPI_API_KEY is not set");
      }
      // A read the spent budget refused or cut: said once in the notes.
      if (ctx.expired()) appendNotes(r.header.notes, {budgetNote(ctx)});
      it.evidence_state = "readback_error";
      it.suggested_action = "retry provider readback or inspect provider dashboard";
      it.readback_error = detail.error().text;
      ++r.summary.errors;
    } else {
      it.provider_status = detail->status;
      it.provider_started_at = detail->started_at;
      it.provider_ended_at = detail->ended_at;
      it.assistant_id = detail->assistant_id;
      it.phone_number_id = detail->phone_number_id;
      it.transcript_present = detail->transcript_present;
      const EvidenceState st =
          providerReadbackState(it.local_status, it.stored_provider_status, it.provider_status, it.provider_started_at,
                                it.provider_ended_at, it.transcript_present, it.event_count);
      it.evidence_state = st.state;
      it.suggested_action = st.action;
      // Only the exact states count: provider_terminal_mismatch and
      // provider_still_open_with_events are counted in neither terminal nor open.
      if (st.state == "provider_terminal") ++r.summary.terminal;
      if (st.state == "provider_still_open") ++r.summary.open;
      if (it.transcript_present) ++r.summary.transcript_present;
    }
    r.items.push_back(std::move(it));
  }
  r.next_safe_action = "classify provider-terminal items locally, then clear or document the remaining open stale rows";
  return r;
}

json::Ordered toJson(const CallsProviderReadbackReport& r) {
  json::Ordered j = json::Ordered::object();
  addHeader(j, r.header, HeaderKeys::kNoGate);
  json::Ordered items = json::Ordered::array();
  // Empty strings are left out rather than written as empty values.
  const auto optional = [](json::Ordered& e, const char* key, const std::string& v) {
    if (!v.empty()) e[key] = v;
  };
  // items is always an array, empty when nothing was read back.
  for (const auto& it : r.items) {
    json::Ordered e = json::Ordered::object();
    e["call_id"] = it.call_id;
    optional(e, "provider_call_id", it.provider_call_id);
    e["lead_id"] = it.lead_id;
    e["phone_e164_masked"] = it.phone_e164_masked;
    e["local_status"] = it.local_status;
    optional(e, "stored_provider_status", it.stored_provider_status);
    optional(e, "provider_status", it.provider_status);
    optional(e, "provider_started_at", it.provider_started_at);
    optional(e, "provider_ended_at", it.provider_ended_at);
    optional(e, "assistant_id", it.assistant_id);
    optional(e, "phone_number_id", it.phone_number_id);
    e["transcript_present"] = it.transcript_present;
    e["event_count"] = it.event_count;
    e["evidence_state"] = it.evidence_state;
    e["suggested_action"] = it.suggested_action;
    optional(e, "readback_error", it.readback_error);
    items.push_back(std::move(e));
  }
  j["items"] = std::move(items);
  j["summary"] = {{"total", r.summary.total},
                  {"open", r.summary.open},
                  {"terminal", r.summary.terminal},
                  {"transcript_present", r.summary.transcript_present},
                  {"errors", r.summary.errors}};
  j["next_safe_action"] = r.next_safe_action;
  addNotes(j, r.header.notes);
  return j;
}

void writeHumanCallsProviderReadback(Writer& w, const CallsProviderReadbackReport& r) {
  // One summary line only: the items and the error count appear only in the JSON form.
  w.write("readiness=" + r.header.observability_readiness + " ready=" + boolText(r.header.observability_ready) +
          " total=" + std::to_string(r.summary.total) + " open=" + std::to_string(r.summary.open) +
          " terminal=" + std::to_string(r.summary.terminal) +
          " transcript_present=" + std::to_string(r.summary.transcript_present) + " next=" + r.next_safe_action + "\n");
}

}  // namespace tl::ops
