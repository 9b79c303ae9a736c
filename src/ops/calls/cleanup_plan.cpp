/*
 * Turns a provider readback report into a cleanup plan. cleanupPlanFromReadback keeps the items
 * whose readback was unavailable as candidates and counts the rest for manual review.
 * buildCleanupSQLPreview then sorts the candidates, names the set through cleanupSetID, and writes
 * the approval sentence, the instructions and a transaction text ending in ROLLBACK. The set
 * identifier depends only on the candidates' trimmed call ids, so the same candidates in any order
 * give the same name. callsCleanupPlan runs the readback first; toJson and
 * writeHumanCallsCleanupPlan render the finished report, and nothing here runs SQL.
 */
#include "ops/calls/cleanup_plan.h"

#include <algorithm>
#include <tuple>

#include "base/sha256.h"
#include "base/text.h"
#include "ops/probe.h"

namespace tl::ops {

namespace {

// The status and outcome every candidate is proposed to get, echoed in each item of both
// renderings; the preview SQL spells the same values out itself.
constexpr std::string_view kProposedStatus = "cancelled";
constexpr std::string_view kProposedOutcome = "local_artifact_no_provider_uuid";
constexpr std::string_view kReason =
    "stale active row has missing/mock/non-UUID provider_call_id, so provider readback cannot verify a real VAPI call";

// Trims each id, drops the ones left empty and sorts the rest; duplicates stay, so two rows
// sharing a call id both count in the digest.
std::vector<std::string> sortedIds(const std::vector<std::string>& raw) {
  std::vector<std::string> ids;
  for (const auto& id : raw) {
    const std::string_view t = trimSpace(id);
    if (!t.empty()) ids.emplace_back(t);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

// Only single quotes are doubled, so O'Brien becomes 'O''Brien'; no other character is escaped.
std::string sqlQuote(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// For example, ids " b", "a" and "" are joined as a, line feed, b, and the digest of that gives
// "cleanup-" plus its first 12 characters; an all-blank list returns "" without calling the
// digest, and a digest failure passes its error through.
Result<std::string> cleanupSetID(std::vector<std::string> callIds, Digest digest) {
  const std::vector<std::string> ids = sortedIds(callIds);
  if (ids.empty()) return "";
  std::string joined;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += ids[i];
  }
  auto hex = digest(joined);
  if (!hex) return std::unexpected(hex.error());
  return "cleanup-" + hex->substr(0, 12);
}

Result<cleanupSQLPreview> buildCleanupSQLPreview(const std::vector<cleanupPlanItem>& candidates, Digest digest) {
  // Every candidate row, ordered by its trimmed call id, then the id as stored and the row id,
  // so that the same rows found in any order give the same preview.
  std::vector<const cleanupPlanItem*> rows;
  // Pointers into candidates, which must outlive rows; sorting them leaves the caller's vector
  // untouched.
  for (const auto& c : candidates) rows.push_back(&c);
  // The trimmed id sorts first, so " a" comes before "b"; the untrimmed id and the row id only
  // break ties.
  const auto key = [](const cleanupPlanItem* c) {
    return std::tuple(trimSpace(c->call_id), std::string_view(c->call_id), std::string_view(c->sales_call_id));
  };
  std::sort(rows.begin(), rows.end(),
            [&](const cleanupPlanItem* a, const cleanupPlanItem* b) { return key(a) < key(b); });
  std::vector<std::string> callIds;
  for (const auto* row : rows) callIds.push_back(row->call_id);
  // cleanupSetID sorts again by itself, so the sort above fixes only the order of the VALUES rows.
  auto setID = cleanupSetID(callIds, digest);
  if (!setID) return std::unexpected(setID.error());
  cleanupSQLPreview p;
  p.cleanup_set_id = std::move(*setID);
  // Counts every candidate, including ones with blank call ids that the set identifier leaves out.
  p.candidate_count = static_cast<int64_t>(rows.size());
  p.approval_text = "Approve local DB cleanup set cleanup_set_id=" + p.cleanup_set_id + " of " +
                    std::to_string(rows.size()) +
                    " stale call artifacts only: set sales_calls.status=cancelled and insert sales_call_events "
                    "outcome=local_artifact_no_provider_uuid. No live calls, no provider API calls, no retries.";
  p.instructions = {
      "Review call_id list against tradeloom calls cleanup-plan output.",
      "Confirm cleanup_set_id=" + p.cleanup_set_id + " matches the approval text before replacing ROLLBACK.",
      "Run only against the canonical Tradeloom DB after explicit approval.",
      "The preview ends with ROLLBACK; replace with COMMIT only after approval.",
  };
  auto& l = p.transaction_lines;
  l = {"-- PREVIEW ONLY: this transaction ends with ROLLBACK.",
       "-- Replace ROLLBACK with COMMIT only after explicit approval for this exact cleanup set.", "BEGIN;",
       "WITH cleanup_candidates(id, call_id) AS (VALUES"};
  // One row per candidate, named by its primary key: a call id may repeat (a live row can share
  // it) or carry blanks, so matching by call id would change rows the plan does not list and
  // miss padded ones. The call id, as stored, must still match, and the row must still be active.
  for (size_t i = 0; i < rows.size(); ++i) {
    // With two rows this gives "  ('r1', 'c1')," and "  ('r2', 'c2')": every row but the last ends
    // in a comma, as the VALUES list needs.
    l.push_back("  (" + sqlQuote(rows[i]->sales_call_id) + ", " + sqlQuote(rows[i]->call_id) + ")" +
                (i + 1 < rows.size() ? "," : ""));
  }
  // The UPDATE's RETURNING rows feed the INSERT, so an event is written only for a row this
  // transaction actually moved to cancelled; NOT EXISTS skips rows that already carry a cleanup
  // event, so running it again adds none.
  const std::vector<std::string> tail = {
      "), updated AS (",
      "  UPDATE sales_calls s",
      "  SET status = 'cancelled', updated_at = NOW()",
      "  FROM cleanup_candidates c",
      "  WHERE s.id = c.id::uuid AND s.call_id = c.call_id",
      "    AND s.status IN ('queued', 'started', 'ringing', 'in_progress')",
      "  RETURNING s.id, s.call_id, s.lead_id, s.phone_e164",
      ")",
      "INSERT INTO sales_call_events (sales_call_id, call_id, lead_id, phone_e164, outcome, notes, next_step, "
      "raw_payload)",
      "SELECT id, call_id, lead_id, phone_e164, 'local_artifact_no_provider_uuid',",
      "       'Local cleanup of stale active artifact without VAPI UUID; provider readback unavailable.',",
      "       'Do not redial; use fresh explicit approval for any future proof or batch.',",
      "       jsonb_build_object('source', 'tradeloom calls cleanup-plan', 'cleanup_set_id', " +
          sqlQuote(p.cleanup_set_id) + ", 'requires_human_approval', true)",
      "FROM updated",
      "WHERE NOT EXISTS (",
      "  SELECT 1 FROM sales_call_events e",
      "  WHERE e.sales_call_id = updated.id",
      "    AND e.outcome = 'local_artifact_no_provider_uuid'",
      ");",
      "ROLLBACK;",
  };
  // ROLLBACK stays the last line, which writeHumanCallsCleanupPlan checks for.
  l.insert(l.end(), tail.begin(), tail.end());
  return p;
}

CallsCleanupPlanReport cleanupPlanFromReadback(const CallsProviderReadbackReport& readback, Digest digest) {
  CallsCleanupPlanReport r;
  r.header.command = "calls cleanup-plan";
  inheritHeader(r.header, readback.header);
  r.next_safe_action =
      "review cleanup candidates and apply explicit local DB reconciliation only with human approval; no dialing";

  std::vector<cleanupPlanItem> candidates;
  // Each readback item counts once: readback_unavailable items become candidates, and everything
  // else, readback errors and provider states alike, goes to manual review.
  for (const auto& it : readback.items) {
    ++r.summary.total_readback_items;
    if (it.evidence_state != "readback_unavailable") {
      ++r.summary.manual_review;
      continue;
    }
    // Keyed by local status in a std::map, so the counts come out sorted by status name.
    ++r.summary.candidate_status_counts[it.local_status];
    candidates.push_back({it.call_id, it.provider_call_id, it.lead_id, it.phone_e164_masked, it.local_status,
                          it.evidence_state, it.sales_call_id});
    ++r.summary.cleanup_candidates;
  }
  // With no candidate, items stays an empty optional and no preview or note is made.
  if (!candidates.empty()) {
    auto preview = buildCleanupSQLPreview(candidates, digest);
    if (!preview) {
      // Like candidates without a call id below: an approval for a set without its name
      // would approve nothing verifiable.
      r.header.notes.push_back("cleanup set id could not be computed (" + preview.error().text +
                               "); no cleanup set or SQL preview can be built until it can");
    } else if (!preview->cleanup_set_id.empty()) {
      r.summary.cleanup_set_id = preview->cleanup_set_id;
      r.sql_preview = std::move(*preview);
    } else {
      // Without a single call id there is no set to name: an approval sentence for an empty
      // identifier would approve nothing verifiable.
      r.header.notes.emplace_back(
          "cleanup candidates have no call_id; no cleanup set or SQL preview can be built until they are inspected");
    }
    // Candidates are listed in every branch, with or without a preview.
    r.items = std::move(candidates);
  }
  return r;
}

Result<CallsCleanupPlanReport> callsCleanupPlan(const Deps& deps, const Context& ctx) {
  auto readback = callsProviderReadback(deps, ctx);
  if (!readback) return std::unexpected(readback.error());
  // Uses the default digest, sha256Hex.
  return cleanupPlanFromReadback(*readback);
}

json::Ordered toJson(const CallsCleanupPlanReport& r) {
  json::Ordered j = json::Ordered::object();
  addHeader(j, r.header, HeaderKeys::kNoGate);
  j["items"] = listOrNull(r.items, [](const cleanupPlanItem& it) {
    json::Ordered e = json::Ordered::object();
    e["call_id"] = it.call_id;
    if (!it.provider_call_id.empty()) e["provider_call_id"] = it.provider_call_id;
    e["lead_id"] = it.lead_id;
    e["phone_e164_masked"] = it.phone_e164_masked;
    e["local_status"] = it.local_status;
    e["evidence_state"] = it.evidence_state;
    // The proposal fields and requires_approval are the same constants for every item.
    e["proposed_status"] = kProposedStatus;
    e["proposed_outcome"] = kProposedOutcome;
    e["reason"] = kReason;
    e["requires_approval"] = true;
    return e;
  });
  json::Ordered s = json::Ordered::object();
  s["total_readback_items"] = r.summary.total_readback_items;
  s["cleanup_candidates"] = r.summary.cleanup_candidates;
  s["manual_review"] = r.summary.manual_review;
  if (!r.summary.cleanup_set_id.empty()) s["cleanup_set_id"] = r.summary.cleanup_set_id;
  if (!r.summary.candidate_status_counts.empty()) {
    json::Ordered counts = json::Ordered::object();
    for (const auto& [k, n] : r.summary.candidate_status_counts) counts[k] = n;
    s["candidate_status_counts"] = std::move(counts);
  }
  j["summary"] = std::move(s);
  // The preview object appears only when a non-empty set identifier was computed.
  if (r.sql_preview) {
    const auto& p = *r.sql_preview;
    json::Ordered pv = json::Ordered::object();
    pv["approval_text"] = p.approval_text;
    pv["candidate_count"] = p.candidate_count;
    pv["cleanup_set_id"] = p.cleanup_set_id;
    pv["instructions"] = p.instructions;
    pv["transaction_lines"] = p.transaction_lines;
    j["sql_preview"] = std::move(pv);
  }
  j["next_safe_action"] = r.next_safe_action;
  addNotes(j, r.header.notes);
  return j;
}

void writeHumanCallsCleanupPlan(Writer& w, const CallsCleanupPlanReport& r) {
  // One summary line: cleanup_set_id is printed even when empty, and approval as a quoted empty
  // text when there is no preview.
  std::string out =
      "readiness=" + r.header.observability_readiness + " ready=" + boolText(r.header.observability_ready) +
      " candidates=" + std::to_string(r.summary.cleanup_candidates) +
      " manual_review=" + std::to_string(r.summary.manual_review) + " cleanup_set_id=" + r.summary.cleanup_set_id +
      " approval=" + goQuote(r.sql_preview ? r.sql_preview->approval_text : "") + " next=" + r.next_safe_action + "\n";
  for (const auto& [status, n] : r.summary.candidate_status_counts) {
    out += "status_count_" + escapeText(status) + "=" + std::to_string(n) + "\n";
  }
  if (r.sql_preview) {
    const auto& p = *r.sql_preview;
    // Instructions are numbered from 1.
    for (size_t i = 0; i < p.instructions.size(); ++i) {
      out += "instruction_" + std::to_string(i + 1) + "=" + goQuote(p.instructions[i]) + "\n";
    }
    // True only when the last line, trimmed, is exactly ROLLBACK;, so any other last line shows
    // false.
    const bool rollback = !p.transaction_lines.empty() && trimSpace(p.transaction_lines.back()) == "ROLLBACK;";
    out += "sql_preview_lines=" + std::to_string(p.transaction_lines.size()) +
           " preview_ends_with_rollback=" + boolText(rollback) + "\n";
  }
  if (r.items) {
    // One line per candidate, with the constant proposal fields repeated on each.
    for (const auto& it : *r.items) {
      out += "cleanup_candidate=" + escapeText(it.call_id) + " provider_call_id=" + goQuote(it.provider_call_id) +
             " lead_id=" + escapeText(it.lead_id) + " phone=" + escapeText(it.phone_e164_masked) +
             " local_status=" + escapeText(it.local_status) + " evidence=" + escapeText(it.evidence_state) +
             " proposed_status=" + std::string(kProposedStatus) + " proposed_outcome=" + std::string(kProposedOutcome) +
             " requires_approval=true reason=" + goQuote(kReason) + "\n";
    }
  }
  w.write(out);
}

}  // namespace tl::ops
