/*
 * Lists up to 25 CRM leads for review, ready ones first, with phone numbers masked, using only a
 * SELECT. crmQueue runs crm status and opens the database only after it. It fetches the whole list
 * as one JSON array in a single query and decodes it row by row through readCrmLeadRow. It then
 * marks each lead ready by the same test the query ranks on. A failed query or decode marks the
 * header unknown and returns the report rather than an error; toJson and writeHumanCRMQueue only
 * render the finished report.
 */
#include "ops/crm/queue.h"

#include "base/text.h"
#include "ops/decode.h"
#include "ops/probe.h"

namespace tl::ops {

namespace {

// Ready leads first, then by company; the lead key only breaks ties between equal names so
// that the order is the same on every run. A do_not_call of NULL (possible where the table's
// owner dropped its NOT NULL constraint) means do not call, here as in the packet.
constexpr std::string_view kQueueQuery = R"SQL(
SELECT COALESCE(jsonb_agg(jsonb_build_object(
         'lead_key', lead_key, 'business_line', business_line, 'offer', offer,
         'company_name', company_name, 'phone_e164', phone_e164, 'timezone', timezone,
         'metro', metro, 'do_not_call', COALESCE(do_not_call, TRUE), 'approval_state', approval_state,
         'crm_stage', crm_stage, 'next_action', next_action,
         'last_outcome', COALESCE(last_outcome, ''))
       ORDER BY rank, company_name, lead_key), '[]'::jsonb)
FROM (
  SELECT *,
         CASE WHEN approval_state = 'call_approved' AND crm_stage = 'call_approved' AND do_not_call = FALSE
              THEN 0 ELSE 1 END AS rank
  FROM crm_leads
  ORDER BY rank, company_name, lead_key
  LIMIT 25
) q
)SQL";

// Set before the database is opened, so every report that gets past crm status carries this text,
// including one that stops early.
constexpr std::string_view kNextSafeAction =
    "use tradeloom sales handoff for approval-gated calling; no dialing from crm queue";

// The queue's decoded row: the shared lead fields plus last_outcome, which only the queue query
// selects.
struct crmQueueRow : crmLeadRow {
  std::string last_outcome;
};

}  // namespace

// Reads keys by the names the queue query gives them in jsonb_build_object; there do_not_call is
// already coalesced to true when the column is NULL, so a NULL never decodes as callable.
void readCrmLeadRow(JsonFields& f, crmLeadRow& row) {
  f.text("lead_key", row.lead_key);
  f.text("business_line", row.business_line);
  f.text("offer", row.offer);
  f.text("company_name", row.company_name);
  f.text("phone_e164", row.phone_e164);
  f.text("timezone", row.timezone);
  f.text("metro", row.metro);
  f.flag("do_not_call", row.do_not_call);
  f.text("approval_state", row.approval_state);
  f.text("crm_stage", row.crm_stage);
  f.text("next_action", row.next_action);
}

// Mirrors the rank expression in kQueueQuery, so the rows the SQL sorts first are the ones flagged
// ready; changing one test alone splits the ordering from the flag. A lead with approval_state
// call_approved but crm_stage qualified is not ready.
bool leadReadyForApproval(std::string_view approvalState, std::string_view crmStage, bool doNotCall) {
  return approvalState == "call_approved" && crmStage == "call_approved" && !doNotCall;
}

Result<CRMQueueReport> crmQueue(const Deps& deps, const Context& ctx) {
  auto status = crmStatus(deps, ctx);
  if (!status) return std::unexpected(status.error());
  CRMQueueReport r;
  r.header.command = "crm queue";
  r.next_safe_action = std::string(kNextSafeAction);
  // Passes whether status found the lead table; an empty optional returns the report as it stands,
  // with no items and a zero summary.
  auto opened = openAfterUnderlying(deps, ctx, r.header, status->header, status->tables.available);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return r;
  DB& db = **opened;

  std::string listed;
  // The query yields one row holding the whole list as JSON text; an empty table still gives '[]'
  // through COALESCE, so a failed scan means the query itself failed.
  if (!db.QueryRow(ctx, kQueueQuery, {}).Scan({&listed})) {
    r.header.setUnknown("failed to list crm queue");
    return r;
  }
  const auto rows = decodeObjectArray<crmQueueRow>(listed, [](JsonFields& f, crmQueueRow& row) {
    readCrmLeadRow(f, row);
    f.text("last_outcome", row.last_outcome);
  });
  if (!rows) {
    r.header.setUnknown("failed to decode crm queue");
    return r;
  }
  // The SQL order is kept, so items stay ready-first, then by company name, then by lead key.
  for (const auto& row : *rows) {
    const bool ready = leadReadyForApproval(row.approval_state, row.crm_stage, row.do_not_call);
    r.items.push_back({row.lead_key, row.company_name, row.business_line, row.offer, maskE164(row.phone_e164),
                       row.timezone, row.metro, row.do_not_call, row.approval_state, row.crm_stage, row.next_action,
                       row.last_outcome, ready});
    if (ready) ++r.summary.ready_for_approval;
  }
  // At most 25, the query's limit.
  r.summary.returned = static_cast<int64_t>(r.items.size());
  return r;
}

json::Ordered toJson(const crmQueueSummary& s) {
  json::Ordered j = json::Ordered::object();
  j["returned"] = s.returned;
  j["ready_for_approval"] = s.ready_for_approval;
  return j;
}

json::Ordered toJson(const CRMQueueReport& r) {
  json::Ordered j = json::Ordered::object();
  addHeader(j, r.header, HeaderKeys::kGate);
  j["items"] = nullWhenEmpty(r.items, [](const crmQueueItem& it) {
    json::Ordered e = json::Ordered::object();
    e["lead_key"] = it.lead_key;
    e["company_name"] = it.company_name;
    e["business_line"] = it.business_line;
    e["offer"] = it.offer;
    e["phone_e164_masked"] = it.phone_e164_masked;
    e["timezone"] = it.timezone;
    e["metro"] = it.metro;
    e["do_not_call"] = it.do_not_call;
    e["approval_state"] = it.approval_state;
    e["crm_stage"] = it.crm_stage;
    e["next_action"] = it.next_action;
    // A NULL last_outcome was turned into '' in SQL, so both NULL and empty leave the key out.
    if (!it.last_outcome.empty()) e["last_outcome"] = it.last_outcome;
    e["ready_for_approval"] = it.ready_for_approval;
    return e;
  });
  j["summary"] = toJson(r.summary);
  j["next_safe_action"] = r.next_safe_action;
  addNotes(j, r.header.notes);
  return j;
}

void writeHumanCRMQueue(Writer& w, const CRMQueueReport& r) {
  // One summary line, then one line per item in queue order; live_calling_allowed=false is a
  // literal, not read from the report.
  std::string out = "readiness=" + r.header.observability_readiness +
                    " ready=" + boolText(r.header.observability_ready) +
                    " returned=" + std::to_string(r.summary.returned) +
                    " ready_for_approval=" + std::to_string(r.summary.ready_for_approval) +
                    " live_calling_allowed=false next=" + r.next_safe_action + "\n";
  for (const auto& it : r.items) {
    out += "lead=" + escapeText(it.lead_key) + " company=" + goQuote(it.company_name) +
           " stage=" + escapeText(it.crm_stage) + " approval=" + escapeText(it.approval_state) +
           " phone=" + escapeText(it.phone_e164_masked) + " next=" + goQuote(it.next_action) + "\n";
  }
  w.write(out);
}

}  // namespace tl::ops
