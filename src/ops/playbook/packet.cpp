/*
 * Builds the sales packet. salesPacket checks readiness and the canonical DB binding, reads every
 * call-approved callable lead in one query, checks each lead's quality, attaches its offer's texts
 * and totals the results. Errors from readiness, config loading and the size meters propagate.
 * Every other failure returns the report with no items, and its next_safe_action names what to
 * fix. An item is ready only with no quality issues. The packet is ready only when at least one
 * item is ready and none has issues.
 */
#include "ops/playbook/packet.h"

#include "base/text.h"
#include "ops/crm/queue.h"
#include "ops/decode.h"
#include "ops/gating/readiness.h"
#include "ops/playbook/offers.h"
#include "ops/probe.h"

namespace tl::ops {

namespace {

// Every lead approved in both fields and not marked do-not-call; no limit, so a packet may
// hold more than five leads. The lead key only makes the order of equal names stable.
constexpr std::string_view kLeadQuery = R"SQL(
SELECT COALESCE(jsonb_agg(jsonb_build_object(
         'lead_key', lead_key, 'business_line', business_line, 'offer', offer,
         'company_name', company_name, 'phone_e164', phone_e164,
         'timezone', COALESCE(timezone, ''), 'metro', COALESCE(metro, ''),
         'do_not_call', do_not_call, 'approval_state', approval_state, 'crm_stage', crm_stage,
         'next_action', COALESCE(next_action, ''),
         'source_url_phone', COALESCE(source_url_phone, ''),
         'source_url_fit', COALESCE(source_url_fit, ''),
         'notes_redacted_only', COALESCE(notes_redacted_only, ''))
       ORDER BY business_line, company_name, lead_key), '[]'::jsonb)
FROM crm_leads
WHERE approval_state = 'call_approved' AND crm_stage = 'call_approved' AND do_not_call = FALSE
)SQL";

// The next_safe_action texts. The one chosen shows at which step salesPacket stopped.
constexpr std::string_view kFixBindingBeforePacket = "fix canonical Staplebox DB binding before packet generation";
constexpr std::string_view kRestoreAccess = "restore canonical CRM read access before packet generation";
constexpr std::string_view kRestoreReadout = "restore CRM lead readout before packet generation";
constexpr std::string_view kFixJSON = "fix CRM packet JSON readout before approval";
constexpr std::string_view kKeepPacketReadOnly =
    "keep packet read-only until active_call_queue is cleaned and explicit human approval is granted";
constexpr std::string_view kFixQuality =
    "fix packet quality issues or source more approved US-only leads before approval";

// Extends the shared CRM lead row with the three columns only this query selects.
struct salesPacketRow : crmLeadRow {
  std::string source_url_phone, source_url_fit, notes_redacted_only;
};

// A string of only whitespace counts as blank.
bool blank(std::string_view s) { return trimSpace(s).empty(); }

}  // namespace

// Keeps ASCII digits and drops everything else. Example: "+1 (212) 555-0199" gives "12125550199",
// eleven digits.
std::string onlyDigits(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

std::vector<std::string> salesPacketQualityIssues(std::string_view phone, std::string_view timezone,
                                                  std::string_view metro, std::string_view sourceURLPhone,
                                                  std::string_view sourceURLFit, std::string_view nextAction) {
  std::vector<std::string> issues;
  const std::string_view trimmedPhone = trimSpace(phone);
  // Separators are ignored by the digit count, so "+1 212-555-0199" passes as well as
  // "+12125550199". A "+44" number fails on the prefix, and a ten-digit "+1" number fails on the
  // count.
  if (!trimmedPhone.starts_with("+1") || onlyDigits(phone).size() != 11) {
    issues.emplace_back("phone_e164 must be strict US +1 E.164");
  }
  // The time zone must match exactly after trimming, so a lowercased or differently named zone
  // adds an issue.
  if (trimSpace(timezone) != "America/Los_Angeles") {
    issues.emplace_back("timezone must be America/Los_Angeles for California packet");
  }
  if (blank(metro)) issues.emplace_back("metro is required");
  if (blank(sourceURLPhone)) issues.emplace_back("source_url_phone is required");
  if (blank(sourceURLFit)) issues.emplace_back("source_url_fit is required");
  // The action is lowercased and both phrases must appear anywhere in it. Example: "Call in
  // California business hours, one attempt only" passes, while "one attempt" alone fails.
  const std::string action = lowerForSearch(nextAction);
  if (action.find("california business hours") == std::string::npos ||
      action.find("one attempt") == std::string::npos) {
    issues.emplace_back("next_action must mention California business hours and one attempt");
  }
  // Each failed check adds one message, so a lead has between zero and six issues. An empty result
  // means ready.
  return issues;
}

bool isTradeloomPacketItem(const salesPacketItem& item) { return isTradeloomOffer(item.business_line, item.offer); }

// A null item is ignored. The offer chosen by offerFor overwrites the hypothesis, ask and landing
// URL, and replaces the three-line brief. Running it twice therefore gives the same item.
void enrichSalesPacketItem(salesPacketItem* item) {
  if (item == nullptr) return;
  const Offer& o = offerFor(item->business_line, item->offer);
  item->buyer_hypothesis = o.buyer_hypothesis;
  item->primary_ask = o.primary_ask;
  item->landing_url = o.landing_url;
  item->pre_call_brief = {
      "Fit: " + std::string(trimSpace(item->fit_reason)),
      "Validate: " + o.qualification_question,
      "Ask: " + o.primary_ask,
  };
}

Result<SalesPacketReport> salesPacket(const Deps& deps, const Context& ctx) {
  auto ready = salesReadiness(deps, ctx);
  if (!ready) return std::unexpected(ready.error());
  SalesPacketReport r;
  r.header = ready->header;
  r.header.command = "sales packet";
  // When readiness already reports no binding, the function returns before loading config or
  // opening the database.
  if (!ready->header.canonical_db_binding_confirmed) {
    r.next_safe_action = std::string(kFixBindingBeforePacket);
    return r;
  }
  auto cfg = deps.loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  // A second binding check runs against the loaded config. Its notes are appended after the
  // readiness notes instead of replacing them.
  const BindingCheck check = verifyCanonicalConfig(cfg->get());
  if (!check.confirmed) {
    r.header.canonical_db_binding_confirmed = false;
    r.header.notes.insert(r.header.notes.end(), check.notes.begin(), check.notes.end());
    r.next_safe_action = std::string(kFixBindingBeforePacket);
    return r;
  }
  // A failed read leaves the copied observability_ready as it is; only the word changes.
  const auto readFailed = [&r](std::string_view note, std::string_view next) {
    // readFailed marks readiness unknown, adds one note, sets the next action and returns a copy
    // of r. Every exit through it happens before any item is added, so these reports hold no
    // items.
    r.header.observability_readiness = readiness::kUnknown;
    appendNotes(r.header.notes, {std::string(note)});
    r.next_safe_action = std::string(next);
    return r;
  };
  // An expired budget is treated as a failed read and returns a report, not an error, before any
  // connection is tried.
  if (ctx.expired()) return readFailed(budgetNote(ctx), kRestoreReadout);
  auto db = deps.openDB(ctx, **cfg);
  if (!db) {
    // The cause is reported separately, and the report itself carries only the generic connection
    // note.
    tellDatabaseCause(deps, ctx, db.error());
    return readFailed(kNoteConnectionUnavailable, kRestoreAccess);
  }

  std::string leads;
  // The query yields one row with one JSON array column. COALESCE turns no matching leads into
  // "[]", so an empty CRM decodes to zero rows. The connection is closed right after the scan,
  // whether it succeeded or not.
  const auto read = (*db)->QueryRow(ctx, kLeadQuery, {}).Scan({&leads});
  (*db)->Close();
  if (!read) return readFailed("failed to read approved CRM packet leads", kRestoreReadout);
  // The leads' text alone past the reply bound: the items would hold more still.
  TL_TRY_VOID(ItemMeter(ctx, r.header.command).add(leads.size()));
  const auto rows = decodeObjectArray<salesPacketRow>(leads, [](JsonFields& f, salesPacketRow& row) {
    readCrmLeadRow(f, row);
    f.text("source_url_phone", row.source_url_phone);
    f.text("source_url_fit", row.source_url_fit);
    f.text("notes_redacted_only", row.notes_redacted_only);
  });
  if (!rows) return readFailed("failed to decode approved CRM packet leads", kFixJSON);

  // A separate meter sums each item's serialised JSON size as items are built.
  ItemMeter meter(ctx, r.header.command);
  int64_t order = 0;
  for (const auto& row : *rows) {
    salesPacketItem item;
    // Numbering starts at 1 and follows the query's order: business line, company name, lead key.
    item.order = ++order;
    item.lead_key = row.lead_key;
    item.company_name = row.company_name;
    item.business_line = row.business_line;
    item.offer = row.offer;
    item.phone_e164 = row.phone_e164;
    item.timezone = row.timezone;
    item.metro = row.metro;
    item.approval_state = row.approval_state;
    item.crm_stage = row.crm_stage;
    item.do_not_call = row.do_not_call;
    item.source_url_phone = row.source_url_phone;
    item.source_url_fit = row.source_url_fit;
    item.next_action = row.next_action;
    // The fit reason is the lead's notes_redacted_only text. enrichSalesPacketItem puts it,
    // trimmed, into the brief.
    item.fit_reason = row.notes_redacted_only;
    item.quality_issues = salesPacketQualityIssues(row.phone_e164, row.timezone, row.metro, row.source_url_phone,
                                                   row.source_url_fit, row.next_action);
    item.ready_for_approval = item.quality_issues.empty();
    enrichSalesPacketItem(&item);
    ++r.summary.approved_leads;
    // Each lead increments exactly one of the two counters, so approved_leads always equals
    // ready_for_approval plus quality_issue_leads.
    ++(item.ready_for_approval ? r.summary.ready_for_approval : r.summary.quality_issue_leads);
    TL_TRY_VOID(meter.add(textBytes(toJson(item))));
    r.items.push_back(std::move(item));
  }
  // Example: a target of 5 with 3 ready leads gives 2 missing. With at least the target ready, the
  // field keeps its default.
  if (r.summary.ready_for_approval < r.target_batch_size) {
    r.summary.missing_for_five_batch = r.target_batch_size - r.summary.ready_for_approval;
  }
  // Example: 4 ready leads and 1 with issues is not ready, and an empty CRM is not ready either.
  r.packet_ready = r.summary.ready_for_approval >= 1 && r.summary.quality_issue_leads == 0;
  r.next_safe_action = std::string(r.packet_ready ? kKeepPacketReadOnly : kFixQuality);
  return r;
}

json::Ordered toJson(const salesPacketItem& it) {
  json::Ordered e = json::Ordered::object();
  e["order"] = it.order;
  e["lead_key"] = it.lead_key;
  e["company_name"] = it.company_name;
  e["business_line"] = it.business_line;
  e["offer"] = it.offer;
  e["phone_e164"] = it.phone_e164;
  e["timezone"] = it.timezone;
  e["metro"] = it.metro;
  e["approval_state"] = it.approval_state;
  e["crm_stage"] = it.crm_stage;
  e["do_not_call"] = it.do_not_call;
  e["source_url_phone"] = it.source_url_phone;
  e["source_url_fit"] = it.source_url_fit;
  e["next_action"] = it.next_action;
  e["fit_reason"] = it.fit_reason;
  e["buyer_hypothesis"] = it.buyer_hypothesis;
  e["primary_ask"] = it.primary_ask;
  e["landing_url"] = it.landing_url;
  // Only these two lists are omitted when empty. Every other key is always present.
  if (!it.pre_call_brief.empty()) e["pre_call_brief"] = it.pre_call_brief;
  if (!it.quality_issues.empty()) e["quality_issues"] = it.quality_issues;
  e["ready_for_approval"] = it.ready_for_approval;
  return e;
}

json::Ordered toJson(const SalesPacketReport& r) {
  json::Ordered j = json::Ordered::object();
  addHeader(j, r.header, HeaderKeys::kProspect);
  j["target_batch_size"] = r.target_batch_size;
  j["packet_ready"] = r.packet_ready;
  j["items"] = nullWhenEmpty(r.items, [](const salesPacketItem& it) { return toJson(it); });
  json::Ordered s = json::Ordered::object();
  s["approved_leads"] = r.summary.approved_leads;
  s["ready_for_approval"] = r.summary.ready_for_approval;
  s["quality_issue_leads"] = r.summary.quality_issue_leads;
  s["missing_for_five_batch"] = r.summary.missing_for_five_batch;
  j["summary"] = std::move(s);
  j["next_safe_action"] = r.next_safe_action;
  addNotes(j, r.header.notes);
  return j;
}

void writeHumanSalesPacket(Writer& w, const SalesPacketReport& r) {
  // One summary line comes first, then one line per lead. The text form leaves out phone numbers
  // and quality issues, which only the JSON shows.
  std::string out = "readiness=" + r.header.observability_readiness + " packet_ready=" + boolText(r.packet_ready) +
                    " approved=" + std::to_string(r.summary.approved_leads) +
                    " ready=" + std::to_string(r.summary.ready_for_approval) +
                    " missing_for_5=" + std::to_string(r.summary.missing_for_five_batch) +
                    " live_calling_allowed=false next=" + r.next_safe_action + "\n";
  for (const auto& it : r.items) {
    out += "lead=" + std::to_string(it.order) + ":" + escapeText(it.lead_key) + " company=" + goQuote(it.company_name) +
           " ready=" + boolText(it.ready_for_approval) + " metro=" + goQuote(it.metro) +
           " landing_url=" + it.landing_url + " hypothesis=" + goQuote(it.buyer_hypothesis) +
           " primary_ask=" + goQuote(it.primary_ask) + " fit=" + goQuote(it.fit_reason) + "\n";
  }
  w.write(out);
}

}  // namespace tl::ops
