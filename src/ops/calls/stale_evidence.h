// tradeloom calls stale-evidence: the stored provider response and event count of the
// newest stale active calls, each classified into an evidence state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ops/calls/unresolved.h"

namespace tl::ops {

struct staleEvidenceItem {
  std::string call_id;
  std::string provider_call_id;  // omitted when empty
  std::string lead_id;
  std::string phone_e164_masked;
  std::string local_status;
  std::string stored_provider_status;  // omitted when empty
  std::string stored_ended_reason;     // omitted when empty
  int64_t event_count = 0;
  bool vapi_response_present = false;
  std::string evidence_state;
  std::string suggested_action;
  // The row's primary key, by which the cleanup preview names rows (call ids may repeat); not
  // written in the report.
  std::string sales_call_id;
};

struct CallsStaleEvidenceReport {
  ReportHeader header;
  std::vector<staleEvidenceItem> items;
  struct {
    int64_t total = 0;
    int64_t with_events = 0;
    int64_t with_vapi_response = 0;
    int64_t provider_still_open = 0;
    int64_t needs_provider_readback = 0;
  } summary;
  std::string next_safe_action;
};

// A provider status as the classifications compare it: trimmed, lower-cased, and "-" read as
// "_", since the provider writes "in-progress" where the call rows say "in_progress".
std::string statusForClassifying(std::string_view providerStatus);

struct EvidenceState {
  std::string state;
  std::string action;
};
// Classifies one stale row by its stored provider status (compared as statusForClassifying
// gives it); the local status is not consulted.
EvidenceState staleEvidenceState(std::string_view localStatus, std::string_view storedProviderStatus,
                                 std::string_view storedEndedReason, int64_t eventCount, bool vapiResponsePresent);

// Runs calls unresolved first. Fails when it fails or the configuration cannot be loaded.
Result<CallsStaleEvidenceReport> callsStaleEvidence(const Deps& deps, const Context& ctx);

json::Ordered toJson(const CallsStaleEvidenceReport& r);
void writeHumanCallsStaleEvidence(Writer& w, const CallsStaleEvidenceReport& r);

}  // namespace tl::ops
