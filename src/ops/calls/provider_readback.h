// tradeloom calls provider-readback: the voice provider's current detail of every stale call
// that the stored evidence leaves open, one read-only GET per call, classified.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ops/calls/stale_evidence.h"

namespace tl::ops {

struct providerReadbackItem {
  std::string call_id;
  std::string provider_call_id;  // omitted when empty
  std::string lead_id;
  std::string phone_e164_masked;
  std::string local_status;
  std::string stored_provider_status;  // omitted when empty
  std::string provider_status;         // omitted when empty
  std::string provider_started_at;     // omitted when empty
  std::string provider_ended_at;       // omitted when empty
  std::string assistant_id;            // omitted when empty
  std::string phone_number_id;         // omitted when empty
  bool transcript_present = false;
  int64_t event_count = 0;
  std::string evidence_state;
  std::string suggested_action;
  std::string readback_error;  // omitted when empty
  std::string sales_call_id;   // the stale row's primary key; not written in the report
};

struct CallsProviderReadbackReport {
  ReportHeader header;
  std::vector<providerReadbackItem> items;
  struct {
    int64_t total = 0;
    int64_t open = 0;
    int64_t terminal = 0;
    int64_t transcript_present = 0;
    int64_t errors = 0;
  } summary;
  std::string next_safe_action;
};

// Classifies one read-back call; the statuses are compared as statusForClassifying gives them,
// and the local status and the start time are not consulted.
EvidenceState providerReadbackState(std::string_view localStatus, std::string_view storedProviderStatus,
                                    std::string_view providerStatus, std::string_view providerStartedAt,
                                    std::string_view providerEndedAt, bool transcriptPresent, int64_t eventCount);

// Whether a text has the shape of a UUID (8-4-4-4-12 hex digits, after trimming).
bool looksLikeUUID(std::string_view s);

// Runs calls stale-evidence first; fails only when it fails.
Result<CallsProviderReadbackReport> callsProviderReadback(const Deps& deps, const Context& ctx);

json::Ordered toJson(const CallsProviderReadbackReport& r);
void writeHumanCallsProviderReadback(Writer& w, const CallsProviderReadbackReport& r);

}  // namespace tl::ops
