// tradeloom calls cleanup-plan: the stale active rows that the provider can never verify,
// as cleanup candidates with an approval sentence and a SQL transaction preview that ends
// in ROLLBACK. The program never runs that transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "ops/calls/provider_readback.h"

namespace tl::ops {

struct cleanupPlanItem {
  std::string call_id;
  std::string provider_call_id;  // omitted when empty
  std::string lead_id;
  std::string phone_e164_masked;
  std::string local_status;
  std::string evidence_state;
  // The row's primary key: the preview names each candidate row by it, since a call id may
  // repeat (a live row can share one) or carry blanks. Not written in the report.
  std::string sales_call_id;
};

struct cleanupSQLPreview {
  std::string approval_text;
  int64_t candidate_count = 0;
  std::string cleanup_set_id;
  std::vector<std::string> instructions;
  std::vector<std::string> transaction_lines;
};

struct CallsCleanupPlanReport {
  ReportHeader header;
  std::optional<std::vector<cleanupPlanItem>> items;  // null when there is no candidate
  struct {
    int64_t total_readback_items = 0;
    int64_t cleanup_candidates = 0;
    int64_t manual_review = 0;
    std::string cleanup_set_id;                              // omitted when empty
    std::map<std::string, int64_t> candidate_status_counts;  // omitted when empty
  } summary;
  std::optional<cleanupSQLPreview> sql_preview;
  std::string next_safe_action;
};

// A text as an SQL literal: in single quotes, inner single quotes doubled.
std::string sqlQuote(std::string_view s);

// The digest the set identifier is made of: SHA-256 as 64 lower-case hex digits.
using Digest = Result<std::string> (*)(std::string_view data);

// "cleanup-" and the first 12 hex digits of the SHA-256 of the trimmed, non-empty, sorted
// ids joined by line feeds; "" when no id is left. Fails when the digest cannot be computed
// (libcrypto missing), never with an empty identifier for a set that has ids.
Result<std::string> cleanupSetID(std::vector<std::string> callIds, Digest digest = sha256Hex);
// The approval sentence, instructions and ROLLBACK transaction for the candidates. The
// transaction names every candidate row by its primary key (with its call id as stored), so it
// changes exactly those rows while they are still active, one event each unless the row has its
// cleanup event already; the approval counts them all. The set identifier is cleanupSetID of
// their call ids. Fails with the failure of cleanupSetID.
Result<cleanupSQLPreview> buildCleanupSQLPreview(const std::vector<cleanupPlanItem>& candidates,
                                                 Digest digest = sha256Hex);

// The plan for the candidates of a provider readback report. When the set identifier cannot
// be computed, or no candidate has a call id, the candidates are listed without an
// identifier or a preview, and a note says why: no approval may name an empty set.
CallsCleanupPlanReport cleanupPlanFromReadback(const CallsProviderReadbackReport& readback, Digest digest = sha256Hex);

// Runs calls provider-readback first; fails only when it fails.
Result<CallsCleanupPlanReport> callsCleanupPlan(const Deps& deps, const Context& ctx);

json::Ordered toJson(const CallsCleanupPlanReport& r);
void writeHumanCallsCleanupPlan(Writer& w, const CallsCleanupPlanReport& r);

}  // namespace tl::ops
