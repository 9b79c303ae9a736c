// tradeloom sales followups: one prepared follow-up message per packet lead, for a human to
// send after an outcome that justifies it. Nothing is ever sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ops/playbook/scripts.h"

namespace tl::ops {

struct salesFollowupItem {
  int64_t order = 0;
  std::string lead_key;
  std::string company_name;
  std::string business_line;
  std::string offer;
  bool ready_for_approval = false;
  std::string landing_url;
  std::string trigger_outcome;
  std::string crm_outcome;
  std::string owner_ask;
  std::string next_step;
  std::string subject;
  std::string message;
  std::string usage_rule;
};

struct SalesFollowupsReport {
  ReportHeader header;
  bool packet_ready = false;
  int64_t ready_for_approval = 0;
  std::vector<salesFollowupItem> items;  // null when there is none
  std::vector<std::string> usage_rules;
  std::string next_safe_action;
};

// The follow-up copy of one script item. Pure.
salesFollowupItem salesFollowupForScriptItem(const salesScriptItem& item);

// Runs the sales scripts first; fails only when they fail.
Result<SalesFollowupsReport> salesFollowups(const Deps& deps, const Context& ctx);

json::Ordered toJson(const salesFollowupItem& it);
json::Ordered toJson(const SalesFollowupsReport& r);
void writeHumanSalesFollowups(Writer& w, const SalesFollowupsReport& r);

}  // namespace tl::ops
