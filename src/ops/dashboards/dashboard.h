// tradeloom sales dashboard: the one-screen view of the sales operation (the handoff's
// decision and approval texts, the CRM queue's counts, the California call window now, one
// row per packet lead) with its next steps and a no-dial acceleration plan. Phone numbers
// are shown masked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ops/crm/queue.h"
#include "ops/gating/call_window.h"
#include "ops/playbook/handoff.h"

namespace tl::ops {

struct salesDashboardLead {
  int64_t order = 0;
  std::string lead_key;
  std::string company_name;
  std::string business_line;
  std::string offer;
  std::string phone_e164_masked;
  std::string metro;
  std::string crm_stage;
  std::string approval_state;
  bool ready_for_approval = false;
  std::string landing_url;
  std::string followup_subject;
  std::string followup_message;
  std::string next_action;
};

struct salesAccelerationPlan {
  std::string mode;
  std::vector<std::string> work_now;
  std::vector<std::string> pre_call_gates;
  std::vector<std::string> owner_actions;
  std::vector<std::string> do_not_actions;
};

struct SalesDashboardReport {
  ReportHeader header;
  salesDecision decision;  // the handoff's
  SalesCallWindowReport call_window;
  crmQueueSummary crm_queue;
  std::vector<salesDashboardLead> leads;  // null when there is none
  salesAccelerationPlan acceleration_plan;
  std::vector<std::string> next_steps;
  std::string next_safe_action;
};

// The next steps of a dashboard whose header fields and call window are filled.
std::vector<std::string> salesDashboardNextSteps(const SalesDashboardReport& d);
// The no-dial acceleration plan of such a dashboard.
salesAccelerationPlan salesDashboardAccelerationPlan(const SalesDashboardReport& d);

// Runs the handoff and the CRM queue, and reads the clock once for the call window; fails with
// the first error.
Result<SalesDashboardReport> salesDashboard(const Deps& deps, const Context& ctx);

json::Ordered toJson(const salesAccelerationPlan& p);
json::Ordered toJson(const SalesDashboardReport& r);
void writeHumanSalesDashboard(Writer& w, const SalesDashboardReport& r);

}  // namespace tl::ops
