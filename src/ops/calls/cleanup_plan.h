// tradeloom calls cleanup-plan: the stale active rows that the provider can never verify,
// as cleanup candidates with an approval sentence and a SQL transaction preview that ends
// in ROLLBACK. The program never runs that transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ops/calls/provider_readback.h"

namespace tl::ops {

struct cleanupPlanItem {
  std::string call_id;
  std::string provider_call_id;  // omitted when empty
  std::string lead_id;
  std::string phone_e164_masked;
  std::string local_status;
  std::string evidence_state;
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
// "cleanup-" and the first 12 hex digits of the SHA-256 of the trimmed, non-empty, sorted
// ids joined by line feeds; "" when no id is left.
std::string cleanupSetID(std::vector<std::string> callIds);
cleanupSQLPreview buildCleanupSQLPreview(const std::vector<cleanupPlanItem>& candidates);

// Runs calls provider-readback first; fails only when it fails.
Result<CallsCleanupPlanReport> callsCleanupPlan(const CLI& cli, const Context& ctx);

json::Ordered toJson(const CallsCleanupPlanReport& r);
void writeHumanCallsCleanupPlan(Writer& w, const CallsCleanupPlanReport& r);

}  // namespace tl::ops
