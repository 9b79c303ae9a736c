// tradeloom crm status: whether the lead table exists and how many leads stand in each CRM
// stage.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ops/deps.h"
#include "ops/report.h"

namespace tl::ops {

// The CRM stages every count lists, with 0 where no lead stands.
inline constexpr std::string_view kCRMStages[] = {"new_lead",         "qualified",   "call_approved", "call_attempted",
                                                  "follow_up_needed", "opportunity", "won",           "lost"};

struct CRMStatusReport {
  ReportHeader header;
  struct {
    bool crm_leads = false;
    bool available = false;
  } tables;
  std::map<std::string, int64_t> counts_by_stage;  // omitted when empty
  struct {
    int64_t total_leads = 0;
  } summary;
};

// Fails only when the configuration cannot be loaded; database failures are readiness words
// and notes.
Result<CRMStatusReport> crmStatus(const Deps& deps, const Context& ctx);

json::Ordered toJson(const CRMStatusReport& r);
void writeHumanCRMStatus(Writer& w, const CRMStatusReport& r);

}  // namespace tl::ops
