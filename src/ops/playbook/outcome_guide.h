// tradeloom sales outcome-guide: the fixed mapping from a real call's outcome to what is
// recorded in the CRM and what may happen next. Reads nothing and cannot fail.
#pragma once

#include <string>
#include <vector>

#include "ops/deps.h"
#include "ops/report.h"

namespace tl::ops {

struct salesOutcomeGuideItem {
  std::string outcome;
  bool provider_accepted = false;
  std::string crm_stage;
  std::string last_outcome;
  std::string next_action;
  bool followup_allowed = false;
  bool stop_outreach = false;
  std::vector<std::string> evidence_required;
};

struct SalesOutcomeGuideReport {
  std::string command;
  bool read_only = false;
  bool followup_send_enabled = false;
  std::vector<salesOutcomeGuideItem> items;
  std::vector<std::string> required_evidence;
  std::vector<std::string> do_not_actions;
  std::string next_safe_action;
  std::vector<std::string> notes;
};

// A fresh report on every call.
SalesOutcomeGuideReport salesOutcomeGuide();

json::Ordered toJson(const SalesOutcomeGuideReport& r);
void writeHumanSalesOutcomeGuide(Writer& w, const SalesOutcomeGuideReport& r);

}  // namespace tl::ops
