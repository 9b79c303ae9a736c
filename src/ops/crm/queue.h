// tradeloom crm queue: up to 25 leads, those ready for a call approval first, each with its
// masked number. Built on crm status; never dials or changes a lead.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ops/crm/status.h"

namespace tl::ops {

class JsonFields;

// The fields of a crm_leads row that the reports listing leads (the queue, the packet) read,
// as their queries name them.
struct crmLeadRow {
  std::string lead_key, business_line, offer, company_name, phone_e164, timezone, metro;
  bool do_not_call = false;
  std::string approval_state, crm_stage, next_action;
};
// Reads those fields of one decoded row, in the order above.
void readCrmLeadRow(JsonFields& f, crmLeadRow& row);

struct crmQueueItem {
  std::string lead_key;
  std::string company_name;
  std::string business_line;
  std::string offer;
  std::string phone_e164_masked;
  std::string timezone;
  std::string metro;
  bool do_not_call = false;
  std::string approval_state;
  std::string crm_stage;
  std::string next_action;
  std::string last_outcome;  // omitted when empty
  bool ready_for_approval = false;
};

struct crmQueueSummary {
  int64_t returned = 0;
  int64_t ready_for_approval = 0;
};

struct CRMQueueReport {
  ReportHeader header;
  std::vector<crmQueueItem> items;  // null when no lead was listed
  crmQueueSummary summary;
  std::string next_safe_action;
};

// Whether a lead may be put forward for a call approval: approved in both fields and not
// marked do-not-call.
bool leadReadyForApproval(std::string_view approvalState, std::string_view crmStage, bool doNotCall);

// Runs crm status first. Fails when it fails or the configuration cannot be loaded again.
Result<CRMQueueReport> crmQueue(const Deps& deps, const Context& ctx);

json::Ordered toJson(const crmQueueSummary& s);
json::Ordered toJson(const CRMQueueReport& r);
void writeHumanCRMQueue(Writer& w, const CRMQueueReport& r);

}  // namespace tl::ops
