// tradeloom calls provider-readback: the voice provider's current detail of every stale call
// that the stored evidence leaves open, one read-only GET per call, classified.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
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

struct vapiCallDetail {
  std::string id;
  std::string status;
  std::string started_at;
  std::string ended_at;
  std::string assistant_id;
  std::string phone_number_id;
  bool transcript_present = false;
};

using ProviderFetch =
    std::function<Result<vapiCallDetail>(const Context&, const Settings& settings, const std::string& providerCallId)>;

// The slot through which the readback fetches one call; it holds fetchVAPICallDetail.
ProviderFetch& fetchProviderCallDetail();

// GET <VAPI_BASE_URL or the default>/call/<id> with "Authorization: Bearer <VAPI_API_KEY>", both
// read from `settings` (the run's), which also give the request's proxy and CA settings.
// Fails with "VAPI_API_KEY is required" or the header check's text for a key with a line
// break or NUL byte (no request made in either case), the transport's text, or
// "provider readback request failed: <body or status line>" for a status outside 200..299,
// the body with every configured secret redacted, bounded to kProviderTextBytes and its
// non-printing characters escaped. Each text member of a detail is bounded the same way.
Result<vapiCallDetail> fetchVAPICallDetail(const Context& ctx, const Settings& settings,
                                           const std::string& providerCallId);

// The most of one text of a provider reply that a report carries (an error body, a status, an
// id): a longer one is cut at a character boundary and marked "… (<size> bytes)". Real
// answers hold a few hundred bytes at most; an 8 MB error body must not become an 8 MB
// report line.
inline constexpr size_t kProviderTextBytes = 512;

// The time limit of one provider request, so a stuck provider cannot hold the server.
inline constexpr std::chrono::milliseconds kProviderRequestTimeout{20000};

// Classifies one read-back call; the statuses are compared as statusForClassifying gives them,
// and the local status and the start time are not consulted.
EvidenceState providerReadbackState(std::string_view localStatus, std::string_view storedProviderStatus,
                                    std::string_view providerStatus, std::string_view providerStartedAt,
                                    std::string_view providerEndedAt, bool transcriptPresent, int64_t eventCount);

// Whether a text has the shape of a UUID (8-4-4-4-12 hex digits, after trimming).
bool looksLikeUUID(std::string_view s);
// The text form of a decoded value: strings as they are, booleans, numbers in shortest form
// (exponent notation below 1e-4 and from 1e6), "" for null, arrays and objects.
std::string asString(const json::Value& v);
// Presence: null absent; booleans and numbers present; strings when not blank; arrays and
// objects when not empty.
bool valuePresent(const json::Value& v);
std::string normalizeSalesCallStatus(std::string_view s);
std::string normalizeCallID(std::string_view s);

// Runs calls stale-evidence first; fails only when it fails.
Result<CallsProviderReadbackReport> callsProviderReadback(const Deps& deps, const Context& ctx);

json::Ordered toJson(const CallsProviderReadbackReport& r);
void writeHumanCallsProviderReadback(Writer& w, const CallsProviderReadbackReport& r);

}  // namespace tl::ops
