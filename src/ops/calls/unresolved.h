// tradeloom calls unresolved: the newest call rows still in an active status, which are
// stale, and a fixed suggestion per row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ops/calls/status.h"

namespace tl::ops {

struct unresolvedCall {
  std::string call_id;
  std::string provider_call_id;  // omitted when empty
  std::string lead_id;
  std::string phone_e164_masked;
  std::string status;
  std::string campaign;  // omitted when empty
  std::string updated_at;
  int64_t age_minutes = 0;
  bool stale = false;
  std::string suggested_action;
};

struct CallsUnresolvedReport {
  ReportHeader header;
  std::vector<unresolvedCall> items;
  struct {
    int64_t total_unresolved = 0;
    int64_t stale = 0;
    int64_t returned = 0;
  } summary;
};

// The fixed suggestion for a row's status and staleness.
std::string unresolvedSuggestedAction(std::string_view status, bool stale);

// Runs calls status first. Fails when it fails or the configuration cannot be loaded.
Result<CallsUnresolvedReport> callsUnresolved(const Deps& deps, const Context& ctx);

json::Ordered toJson(const CallsUnresolvedReport& r);
void writeHumanCallsUnresolved(Writer& w, const CallsUnresolvedReport& r);

}  // namespace tl::ops
