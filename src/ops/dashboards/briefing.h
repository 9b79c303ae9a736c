// tradeloom sales briefing: the call-day reading for the human operator: the dashboard's gate
// state and call window, then per lead the words to use, the follow-up that may follow, an
// operator checklist, the approvals still required and what must not be done. Phone
// numbers are shown masked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ops/dashboards/dashboard.h"

namespace tl::ops {

struct salesBriefingLead {
  int64_t order = 0;
  std::string lead_key;
  std::string company_name;
  std::string metro;
  std::string business_line;
  std::string offer;
  std::string phone_e164_masked;
  std::string crm_stage;
  std::string approval_state;
  bool ready_for_approval = false;
  std::string landing_url;
  std::string buyer_hypothesis;
  std::string qualification_question;
  std::string primary_ask;
  std::string opener;
  std::string voicemail;
  std::string post_call_handoff;
  std::vector<salesObjectionHandler> objection_handlers;
  std::vector<std::string> disqualifiers;
  std::string followup_subject;
  std::string followup_trigger;
  std::string followup_next_step;
  std::string next_action;
};

struct SalesBriefingReport {
  ReportHeader header;
  salesDecision decision;  // the dashboard's
  SalesCallWindowReport call_window;
  std::vector<salesBriefingLead> leads;  // null when there is none
  std::vector<std::string> safety_rules;
  std::vector<std::string> outcome_logging_rules;
  std::vector<std::string> operator_checklist;
  std::vector<std::string> required_approvals;
  std::vector<std::string> do_not_actions;
  std::string next_safe_action;
};

// The operator checklist of a briefing whose header fields and call window are filled.
std::vector<std::string> salesBriefingChecklist(const SalesBriefingReport& b);

// Runs the dashboard, then the handoff again; fails with the first error.
Result<SalesBriefingReport> salesBriefing(const Deps& deps, const Context& ctx);

json::Ordered toJson(const SalesBriefingReport& r);
void writeHumanSalesBriefing(Writer& w, const SalesBriefingReport& r);

}  // namespace tl::ops
