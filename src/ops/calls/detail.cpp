/*
 * Looks up one sales call for tradeloom calls get: callsGet probes the database, reads the first
 * row matching the trimmed call id, then counts the events carrying that call id. toJson and
 * writeHumanCallGet render the result. found and the call detail are set only after both reads
 * succeed.
 */
#include "ops/calls/detail.h"

#include "base/text.h"
#include "base/timefmt.h"
#include "ops/probe.h"

namespace tl::ops {

namespace {

// Nullable campaign, voice and idempotency key come back as optionals; the two IS NOT NULL columns
// tell only whether the payloads exist. LIMIT 1 keeps one row when a call id repeats.
constexpr std::string_view kCallQuery =
    "SELECT id::text, lead_id::text, phone_e164, provider, assistant_id, campaign, voice, status, call_id, "
    "idempotency_key, vapi_request IS NOT NULL, vapi_response IS NOT NULL, created_at, updated_at "
    "FROM sales_calls WHERE call_id = $1 LIMIT 1";

constexpr std::string_view kCallEventsCountQuery = "SELECT COUNT(*)::bigint FROM sales_call_events WHERE call_id = $1";

}  // namespace

Result<CallGetReport> callsGet(const Deps& deps, const Context& ctx, const std::string& rawCallId) {
  CallGetReport r;
  r.header.command = "calls get";
  r.call_id = std::string(trimSpace(rawCallId));
  // The check adds a note and returns false for a blank call id; when the probe yields no
  // database, the report returns as is, with found false.
  auto probe = probeDatabase(deps, ctx, r.header, [&](ReportHeader& h) {
    if (!r.call_id.empty()) return true;
    h.notes.emplace_back("call_id is required");
    return false;
  });
  if (!probe) return std::unexpected(probe.error());
  if (!probe->db) return r;
  DB& db = *probe->db;

  callDetail d;
  std::optional<std::string> campaign, voice, idempotencyKey;
  const Row row = db.QueryRow(ctx, kCallQuery, {r.call_id});
  auto scanned = row.Scan({&d.id, &d.lead_id, &d.phone_e164, &d.provider, &d.assistant_id, &campaign, &voice, &d.status,
                           &d.call_id, &idempotencyKey, &d.vapi_request_present, &d.vapi_response_present,
                           &d.created_at, &d.updated_at});
  if (!scanned) {
    // No matching row is still a ready answer with found false; any other scan error marks
    // readiness unknown.
    if (scanned.error().kind == ErrorKind::kNoRows) {
      r.header.setReady();
      r.header.notes.emplace_back("call not found");
    } else {
      r.header.setUnknown("failed to fetch sales call");
    }
    return r;
  }
  // NULL columns become empty strings, which toJson then omits.
  d.campaign = campaign.value_or("");
  d.voice = voice.value_or("");
  d.idempotency_key = idempotencyKey.value_or("");

  int64_t events = 0;
  // Counts by call id, not by row id, so events of every row sharing the call id are included.
  if (!db.QueryRow(ctx, kCallEventsCountQuery, {r.call_id}).Scan({&events})) {
    r.header.setUnknown("failed to count sales call events");
    return r;
  }
  r.call = std::move(d);
  r.found = true;
  r.event_count = events;
  r.header.setReady();
  return r;
}

json::Ordered toJson(const CallGetReport& r) {
  json::Ordered j = json::Ordered::object();
  j["command"] = r.header.command;
  j["call_id"] = r.call_id;
  json::Ordered header = json::Ordered::object();
  addHeader(header, r.header, HeaderKeys::kGate);
  // Copies the header keys after command and call_id, skipping command so it is written once and
  // stays first.
  for (auto it = header.begin(); it != header.end(); ++it) {
    if (it.key() != "command") j[it.key()] = it.value();
  }
  j["found"] = r.found;
  const callDetail& d = r.call;
  // The call object is written even when found is false, then with empty fields and the zero time.
  json::Ordered c = json::Ordered::object();
  c["id"] = d.id;
  c["lead_id"] = d.lead_id;
  c["phone_e164"] = d.phone_e164;
  c["provider"] = d.provider;
  c["assistant_id"] = d.assistant_id;
  if (!d.campaign.empty()) c["campaign"] = d.campaign;
  if (!d.voice.empty()) c["voice"] = d.voice;
  c["status"] = d.status;
  c["call_id"] = d.call_id;
  if (!d.idempotency_key.empty()) c["idempotency_key"] = d.idempotency_key;
  c["vapi_request_present"] = d.vapi_request_present;
  c["vapi_response_present"] = d.vapi_response_present;
  c["created_at"] = timefmt::rfc3339(d.created_at);
  c["updated_at"] = timefmt::rfc3339(d.updated_at);
  j["call"] = std::move(c);
  j["summary"] = {{"event_count", r.event_count}};
  addNotes(j, r.header.notes);
  return j;
}

void writeHumanCallGet(Writer& w, const CallGetReport& r) {
  w.write("call_id=" + escapeText(r.call_id) + " readiness=" + r.header.observability_readiness +
          " ready=" + boolText(r.header.observability_ready) +
          " canonical_db=" + boolText(r.header.canonical_db_binding_confirmed) + " found=" + boolText(r.found) +
          " events=" + std::to_string(r.event_count) + "\n");
}

}  // namespace tl::ops
