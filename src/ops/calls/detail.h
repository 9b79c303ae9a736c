// tradeloom calls get <callId>: one call row by its call id and the number of its events.
#pragma once

#include <cstdint>
#include <string>

#include "base/timefmt.h"
#include "ops/deps.h"
#include "ops/report.h"

namespace tl::ops {

struct callDetail {
  std::string id;
  std::string lead_id;
  std::string phone_e164;
  std::string provider;
  std::string assistant_id;
  std::string campaign;  // omitted when empty
  std::string voice;     // omitted when empty
  std::string status;
  std::string call_id;
  std::string idempotency_key;  // omitted when empty
  bool vapi_request_present = false;
  bool vapi_response_present = false;
  TimePoint created_at = timefmt::kZeroTime;  // the zero time until a row was read
  TimePoint updated_at = timefmt::kZeroTime;
};

struct CallGetReport {
  ReportHeader header;
  std::string call_id;
  bool found = false;
  callDetail call;
  int64_t event_count = 0;
};

// Fails only when the configuration cannot be loaded. The call id is trimmed and only ever
// sent as a query parameter.
Result<CallGetReport> callsGet(const Deps& deps, const Context& ctx, const std::string& callId);

json::Ordered toJson(const CallGetReport& r);
void writeHumanCallGet(Writer& w, const CallGetReport& r);

}  // namespace tl::ops
