/*
 * Reports whether the crm_leads table exists and, when it does, how many leads stand in each CRM
 * stage. crmStatus probes the database, then checks for the table, then counts. Each step runs
 * only when the one before succeeded, and only a completed count sets the header ready. A missing
 * table gives blocked readiness and a migration note instead of an error.
 */
#include "ops/crm/status.h"

#include "ops/decode.h"
#include "ops/probe.h"

namespace tl::ops {

namespace {

// to_regclass returns NULL for a missing relation rather than raising an error, so this yields a
// plain true or false.
constexpr std::string_view kTableQuery = "SELECT to_regclass('public.crm_leads') IS NOT NULL";

// One row: a stage-to-count JSON object and the total; on an empty table COALESCE gives '{}' and
// 0.
constexpr std::string_view kLeadsPerStageQuery =
    "SELECT COALESCE(jsonb_object_agg(c.crm_stage, c.n), '{}'::jsonb), COALESCE(SUM(c.n), 0)::bigint "
    "FROM (SELECT crm_stage, COUNT(*)::bigint AS n FROM crm_leads GROUP BY crm_stage) c";

constexpr std::string_view kNoteMissingTable =
    "crm_leads table is unavailable; run make migrate-up to apply migrations/021_crm_leads.up.sql, then "
    "seed/import the approved lead queue before lead readout";

}  // namespace

Result<CRMStatusReport> crmStatus(const Deps& deps, const Context& ctx) {
  CRMStatusReport r;
  r.header.command = "crm status";
  auto probe = probeDatabase(deps, ctx, r.header);
  if (!probe) return std::unexpected(probe.error());
  if (!probe->db) return r;
  DB& db = *probe->db;

  bool exists = false;
  if (!db.QueryRow(ctx, kTableQuery, {}).Scan({&exists})) {
    r.header.setUnknown("failed to inspect crm tables");
    return r;
  }
  r.tables.crm_leads = exists;
  r.tables.available = exists;
  if (!exists) {
    r.header.observability_readiness = readiness::kBlocked;
    r.header.notes.emplace_back(kNoteMissingTable);
    return r;
  }

  std::string countsJSON;
  int64_t total = 0;
  if (!db.QueryRow(ctx, kLeadsPerStageQuery, {}).Scan({&countsJSON, &total})) {
    r.header.setUnknown("failed to count crm leads");
    return r;
  }
  auto counts = decodeCounts(countsJSON);
  if (!counts) {
    r.header.setUnknown("failed to decode crm lead counts");
    return r;
  }
  // Stages with no lead are added as 0, and stages found in the table but absent from kCRMStages
  // are kept. std::map iterates in key order, so counts_by_stage comes out alphabetical
  // (call_approved before new_lead), not in kCRMStages order.
  for (const auto stage : kCRMStages) counts->try_emplace(std::string(stage), 0);
  r.counts_by_stage = std::move(*counts);
  r.summary.total_leads = total;
  r.header.setReady();
  return r;
}

json::Ordered toJson(const CRMStatusReport& r) {
  json::Ordered j = json::Ordered::object();
  addHeader(j, r.header, HeaderKeys::kGate);
  j["tables"] = {{"crm_leads", r.tables.crm_leads}, {"available", r.tables.available}};
  // Empty only when crmStatus returned before counting; once counted, the map holds every
  // kCRMStages entry.
  if (!r.counts_by_stage.empty()) {
    json::Ordered counts = json::Ordered::object();
    for (const auto& [stage, n] : r.counts_by_stage) counts[stage] = n;
    j["counts_by_stage"] = std::move(counts);
  }
  j["summary"] = {{"total_leads", r.summary.total_leads}};
  addNotes(j, r.header.notes);
  return j;
}

void writeHumanCRMStatus(Writer& w, const CRMStatusReport& r) {
  w.write("readiness=" + r.header.observability_readiness + " ready=" + boolText(r.header.observability_ready) +
          " canonical_db=" + boolText(r.header.canonical_db_binding_confirmed) +
          " crm_leads=" + boolText(r.tables.crm_leads) + " total=" + std::to_string(r.summary.total_leads) + "\n");
}

}  // namespace tl::ops
