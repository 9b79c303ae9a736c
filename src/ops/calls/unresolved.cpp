/*
 * Lists the newest active calls with their age, staleness and a suggested action, and counts every
 * active call and every stale one. callsUnresolved runs callsStatus first and opens the database
 * only through openAfterUnderlying, passing whether both tables exist. One query then returns the
 * list as a JSON array plus the two counts, and these are decoded, masked and tallied. The
 * reconcile-plan and stale-evidence commands call this first, so its header feeds their gates.
 */
#include "ops/calls/unresolved.h"

#include "ops/decode.h"
#include "ops/probe.h"

namespace tl::ops {

namespace {

// The newest 25 active rows and the two counts over every active row. Each part reads the active
// rows alone, through the partial index of them by updated_at (db/schema.sql): the list walks it
// from the newest end and stops after 25 rows, and the counts take one pass over the index, which
// holds updated_at; no finished call is read. Rows changed at the same instant come in call_id
// order, so that this list and the stale evidence list cut ties the same way.
constexpr std::string_view kUnresolvedQuery = R"SQL(
SELECT newest.items, counts.total, counts.stale
FROM (
  SELECT COALESCE(jsonb_agg(jsonb_build_object(
           'call_id', call_id, 'provider_call_id', provider_call_id, 'lead_id', lead_id,
           'phone_e164', phone_e164, 'status', status, 'campaign', campaign, 'updated_at', updated_at,
           'age_minutes', age_minutes, 'stale', stale) ORDER BY updated_at DESC, call_id), '[]'::jsonb) AS items
  FROM (
    SELECT call_id,
           COALESCE(vapi_response->>'id', vapi_response->>'callId', '') AS provider_call_id,
           lead_id, phone_e164, status,
           COALESCE(campaign, '') AS campaign,
           updated_at,
           GREATEST(EXTRACT(EPOCH FROM (NOW() - updated_at)) / 60, 0)::bigint AS age_minutes,
           updated_at < NOW() - INTERVAL '30 minutes' AS stale
    FROM sales_calls
    WHERE status IN ('queued', 'started', 'ringing', 'in_progress')
    ORDER BY updated_at DESC, call_id
    LIMIT 25
  ) n
) newest,
(
  SELECT COUNT(*)::bigint AS total,
         (COUNT(*) FILTER (WHERE updated_at < NOW() - INTERVAL '30 minutes'))::bigint AS stale
  FROM sales_calls
  WHERE status IN ('queued', 'started', 'ringing', 'in_progress')
) counts
)SQL";

// One decoded element of the list. age_minutes is in whole minutes and clamped at zero by the
// query's GREATEST; stale is worked out by the database against its own clock, with the 30-minute
// cutoff.
struct unresolvedCallRow {
  std::string call_id, provider_call_id, lead_id, phone_e164, status, campaign, updated_at;
  int64_t age_minutes = 0;
  bool stale = false;
};

}  // namespace

// Staleness decides first: any fresh row gets the wait action, whatever its status. Stale queued
// rows and stale started, ringing or in_progress rows each get their own action, and any other
// status falls to the generic one.
std::string unresolvedSuggestedAction(std::string_view status, bool stale) {
  if (!stale) return "wait for provider/event readback before classification";
  if (status == "queued") return "provider readback, then classify stale queued call before new dialing";
  if (status == "started" || status == "ringing" || status == "in_progress") {
    return "provider readback, then reconcile final outcome before new dialing";
  }
  return "inspect and classify before new dialing";
}

Result<CallsUnresolvedReport> callsUnresolved(const Deps& deps, const Context& ctx) {
  auto status = callsStatus(deps, ctx);
  if (!status) return std::unexpected(status.error());
  CallsUnresolvedReport r;
  r.header.command = "calls unresolved";
  // An error result fails the command. An empty inner value means the underlying checks did not
  // allow a read, and the report returns with the header as it stands.
  auto opened = openAfterUnderlying(deps, ctx, r.header, status->header, status->tables.available);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return r;
  DB& db = **opened;

  std::string items;
  int64_t total = 0, stale = 0;
  // Both subqueries aggregate to exactly one row, so the query always yields one row, with items
  // '[]' when no call is active.
  if (!db.QueryRow(ctx, kUnresolvedQuery, {}).Scan({&items, &total, &stale})) {
    r.header.setUnknown("failed to list unresolved calls");
    return r;
  }
  const auto rows = decodeObjectArray<unresolvedCallRow>(items, [](JsonFields& f, unresolvedCallRow& row) {
    f.text("call_id", row.call_id);
    f.text("provider_call_id", row.provider_call_id);
    f.text("lead_id", row.lead_id);
    f.text("phone_e164", row.phone_e164);
    f.text("status", row.status);
    f.text("campaign", row.campaign);
    f.text("updated_at", row.updated_at);
    f.integer("age_minutes", row.age_minutes);
    f.flag("stale", row.stale);
  });
  if (!rows) {
    r.header.setUnknown("failed to decode unresolved calls");
    return r;
  }
  for (const auto& row : *rows) {
    // The raw phone number is masked here; the report keeps only the masked form.
    r.items.push_back({row.call_id, row.provider_call_id, row.lead_id, maskE164(row.phone_e164), row.status,
                       row.campaign, row.updated_at, row.age_minutes, row.stale,
                       unresolvedSuggestedAction(row.status, row.stale)});
  }
  // total and stale count every active row, while returned is at most 25. With 40 active rows of
  // which 32 are stale, the summary reads 40, 32 and 25.
  r.summary.total_unresolved = total;
  r.summary.stale = stale;
  r.summary.returned = static_cast<int64_t>(r.items.size());
  return r;
}

json::Ordered toJson(const CallsUnresolvedReport& r) {
  json::Ordered j = json::Ordered::object();
  addHeader(j, r.header, HeaderKeys::kGate);
  // The same four statuses as the query's IN list and kActiveStatuses, written out literally.
  j["statuses"] = json::Ordered::array({"queued", "started", "ringing", "in_progress"});
  json::Ordered items = json::Ordered::array();
  for (const auto& it : r.items) {
    json::Ordered e = json::Ordered::object();
    e["call_id"] = it.call_id;
    if (!it.provider_call_id.empty()) e["provider_call_id"] = it.provider_call_id;
    e["lead_id"] = it.lead_id;
    e["phone_e164_masked"] = it.phone_e164_masked;
    e["status"] = it.status;
    if (!it.campaign.empty()) e["campaign"] = it.campaign;
    e["updated_at"] = it.updated_at;
    e["age_minutes"] = it.age_minutes;
    e["stale"] = it.stale;
    e["suggested_action"] = it.suggested_action;
    items.push_back(std::move(e));
  }
  j["items"] = std::move(items);
  j["summary"] = {
      {"total_unresolved", r.summary.total_unresolved}, {"stale", r.summary.stale}, {"returned", r.summary.returned}};
  addNotes(j, r.header.notes);
  return j;
}

void writeHumanCallsUnresolved(Writer& w, const CallsUnresolvedReport& r) {
  // live_calling_allowed is always written as false, whatever the report holds.
  w.write("readiness=" + r.header.observability_readiness + " ready=" + boolText(r.header.observability_ready) +
          " unresolved=" + std::to_string(r.summary.total_unresolved) + " stale=" + std::to_string(r.summary.stale) +
          " returned=" + std::to_string(r.summary.returned) + " live_calling_allowed=false\n");
}

}  // namespace tl::ops
