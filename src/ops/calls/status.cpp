/*
 * Checks that the two call tables exist, counts calls per status and counts all events, and works
 * out how many calls are still active. callsStatus gets a database from probeDatabase, then runs
 * three single-row queries in turn. Any failure marks the header unknown and returns at once. The
 * header is set ready only when every step succeeds.
 */
#include "ops/calls/status.h"

#include "base/text.h"
#include "ops/decode.h"
#include "ops/calls/statuses.h"
#include "ops/probe.h"

namespace tl::ops {

namespace {

// to_regclass gives null rather than an error for a missing table, so the query succeeds either
// way and reports two booleans.
constexpr std::string_view kTablesQuery =
    "SELECT to_regclass('public.sales_calls') IS NOT NULL, to_regclass('public.sales_call_events') IS NOT NULL";

// With no rows the aggregate and the sum are null, so the COALESCEs turn them into an empty object
// and zero.
constexpr std::string_view kCallsPerStatusQuery =
    "SELECT COALESCE(jsonb_object_agg(c.status, c.n), '{}'::jsonb), COALESCE(SUM(c.n), 0)::bigint "
    "FROM (SELECT status, COUNT(*)::bigint AS n FROM sales_calls GROUP BY status) c";

constexpr std::string_view kAllEventsCountQuery = "SELECT COUNT(*)::bigint FROM sales_call_events";

// These are seeded with zero after decoding, so all seven always appear in counts_by_status, even
// when a status has no rows.
constexpr std::string_view kKnownStatuses[] = {"queued",    "started", "ringing",  "in_progress",
                                               "completed", "failed",  "cancelled"};

}  // namespace

Result<CallsStatusReport> callsStatus(const Deps& deps, const Context& ctx) {
  CallsStatusReport r;
  r.header.command = "calls status";
  auto probe = probeDatabase(deps, ctx, r.header);
  if (!probe) return std::unexpected(probe.error());
  // With no database, the report returns holding only what the probe put in the header.
  if (!probe->db) return r;
  DB& db = *probe->db;

  bool calls = false, events = false;
  if (!db.QueryRow(ctx, kTablesQuery, {}).Scan({&calls, &events})) {
    r.header.setUnknown("failed to inspect sales tables");
    return r;
  }
  r.tables.sales_calls = calls;
  r.tables.sales_call_events = events;
  r.tables.available = calls && events;
  // Missing tables block readiness and skip the counts, so counts_by_status stays empty and toJson
  // leaves it out.
  if (!r.tables.available) {
    r.header.observability_readiness = readiness::kBlocked;
    r.header.notes.emplace_back("one or more sales tables are unavailable");
    return r;
  }

  std::string countsJSON;
  int64_t total = 0;
  if (!db.QueryRow(ctx, kCallsPerStatusQuery, {}).Scan({&countsJSON, &total})) {
    r.header.setUnknown("failed to count sales calls");
    return r;
  }
  int64_t totalEvents = 0;
  if (!db.QueryRow(ctx, kAllEventsCountQuery, {}).Scan({&totalEvents})) {
    r.header.setUnknown("failed to count sales call events");
    return r;
  }
  std::map<std::string, int64_t> counts;
  if (!countsJSON.empty()) {
    auto v = json::parse(countsJSON);
    // A JSON null is accepted as no counts, and a null count is stored as zero. The first value
    // that is not an integer stops the loop, and the whole decode is then reported unknown.
    bool ok = v.has_value() && (v->is_object() || v->is_null());
    if (ok && v->is_object()) {
      for (auto it = v->begin(); it != v->end() && ok; ++it) {
        int64_t n = 0;
        ok = it->is_null() || JsonFields::asInt64(*it, n);
        counts[it.key()] = n;
      }
    }
    if (!ok) {
      r.header.setUnknown("failed to decode sales call counts");
      return r;
    }
  }
  // try_emplace leaves decoded counts as they are and adds only the known statuses that are
  // missing.
  for (const auto s : kKnownStatuses) counts.try_emplace(std::string(s), 0);
  r.counts_by_status = std::move(counts);
  r.summary.total_calls = total;
  r.summary.total_events = totalEvents;
  // All four active statuses are among the seeded known ones, so operator[] only reads existing
  // keys and adds none. Example: queued 2 and ringing 1 give 3, which sets cleanup_required.
  for (const auto s : kActiveStatuses) r.summary.active_call_count += r.counts_by_status[std::string(s)];
  if (r.summary.active_call_count < 1) {
    r.summary.next_safe_action = "keep no-dial mode until sales go-no-go and explicit human approval allow a call";
  } else {
    r.summary.cleanup_required = true;
    r.summary.next_safe_action =
        "run tradeloom calls cleanup-plan and apply only the exact approved local cleanup before any new readiness "
        "check; no dialing";
  }
  r.header.setReady();
  return r;
}

json::Ordered toJson(const CallsStatusReport& r) {
  json::Ordered j = json::Ordered::object();
  addHeader(j, r.header, HeaderKeys::kGate);
  j["tables"] = {{"sales_calls", r.tables.sales_calls},
                 {"sales_call_events", r.tables.sales_call_events},
                 {"available", r.tables.available}};
  if (!r.counts_by_status.empty()) {
    json::Ordered counts = json::Ordered::object();
    for (const auto& [k, n] : r.counts_by_status) counts[k] = n;
    j["counts_by_status"] = std::move(counts);
  }
  json::Ordered s = json::Ordered::object();
  s["total_calls"] = r.summary.total_calls;
  s["total_events"] = r.summary.total_events;
  s["active_call_count"] = r.summary.active_call_count;
  s["cleanup_required"] = r.summary.cleanup_required;
  if (!r.summary.next_safe_action.empty()) s["next_safe_action"] = r.summary.next_safe_action;
  j["summary"] = std::move(s);
  addNotes(j, r.header.notes);
  return j;
}

void writeHumanCallsStatus(Writer& w, const CallsStatusReport& r) {
  std::string calls;
  // The map iterates its keys in byte order, so the calls list always comes out in the same order,
  // starting "cancelled=0,completed=4".
  for (const auto& [k, n] : r.counts_by_status) {
    if (!calls.empty()) calls.push_back(',');
    calls += escapeText(k) + "=" + std::to_string(n);
  }
  w.write("readiness=" + r.header.observability_readiness + " ready=" + boolText(r.header.observability_ready) +
          " canonical_db=" + boolText(r.header.canonical_db_binding_confirmed) +
          " tables=" + boolText(r.tables.available) + " active_calls=" + std::to_string(r.summary.active_call_count) +
          " cleanup_required=" + boolText(r.summary.cleanup_required) + " calls=[" + calls + "]" +
          " events=" + std::to_string(r.summary.total_events) + " next=" + goQuote(r.summary.next_safe_action) + "\n");
}

}  // namespace tl::ops
