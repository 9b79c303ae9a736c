// tradeloom sales handoff: the go/no-go decision with its approval texts, the call script of
// every packet lead, the prepared follow-up copy and the campaign rules, in one report for
// whoever approves and runs a batch. Phone numbers are shown in full.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ops/playbook/followups.h"
#include "ops/playbook/go_no_go.h"
#include "ops/playbook/scripts.h"

namespace tl::ops {

struct SalesHandoffReport {
  ReportHeader header;
  salesDecision decision;  // go/no-go's, with the packet state of the scripts run
  std::string callback_number;
  std::string callback_number_e164;
  std::vector<salesScriptItem> leads;  // null when there is none
  bool followup_send_enabled = false;
  std::vector<salesFollowupItem> followups;  // null when there is none
  std::vector<std::string> safety_rules;
  std::vector<std::string> outcome_logging_rules;
  std::string next_safe_action;
};

// The handoff of three finished reports: the header combined in their order, the decision of
// go/no-go with the packet state of the scripts run, the leads and rules of the scripts, and
// the follow-ups. Pure.
SalesHandoffReport combineSalesHandoff(SalesGoNoGoReport decision, SalesScriptsReport scripts,
                                       SalesFollowupsReport followups);

// Runs go/no-go, the scripts and the follow-ups in this order and combines them; fails with
// the first error.
Result<SalesHandoffReport> salesHandoff(const Deps& deps, const Context& ctx);

json::Ordered toJson(const SalesHandoffReport& r);
void writeHumanSalesHandoff(Writer& w, const SalesHandoffReport& r);

}  // namespace tl::ops
