// tradeloom sales packet: every lead the CRM approves for calling, copied verbatim, checked
// against the California campaign's quality rules and enriched with its offer's texts, and
// whether the packet may go to a human for approval. Phone numbers are shown in full here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ops/deps.h"
#include "ops/report.h"

namespace tl::ops {

struct salesPacketItem {
  int64_t order = 0;
  std::string lead_key;
  std::string company_name;
  std::string business_line;
  std::string offer;
  std::string phone_e164;
  std::string timezone;
  std::string metro;
  std::string approval_state;
  std::string crm_stage;
  bool do_not_call = false;
  std::string source_url_phone;
  std::string source_url_fit;
  std::string next_action;
  std::string fit_reason;
  std::string buyer_hypothesis;
  std::string primary_ask;
  std::string landing_url;
  std::vector<std::string> pre_call_brief;  // omitted when empty
  std::vector<std::string> quality_issues;  // omitted when empty
  bool ready_for_approval = false;
};

struct salesPacketSummary {
  int64_t approved_leads = 0;
  int64_t ready_for_approval = 0;
  int64_t quality_issue_leads = 0;
  int64_t missing_for_five_batch = 0;
};

struct SalesPacketReport {
  ReportHeader header;
  int64_t target_batch_size = 5;
  bool packet_ready = false;
  std::vector<salesPacketItem> items;  // null when there is none
  salesPacketSummary summary;
  std::string next_safe_action;
};

// The ASCII digits of `s`, in order.
std::string onlyDigits(std::string_view s);

// The quality messages of one lead, in rule order; empty when it passes.
std::vector<std::string> salesPacketQualityIssues(std::string_view phone, std::string_view timezone,
                                                  std::string_view metro, std::string_view sourceURLPhone,
                                                  std::string_view sourceURLFit, std::string_view nextAction);

bool isTradeloomPacketItem(const salesPacketItem& item);

// Fills the offer texts and the three pre-call brief lines; nothing for a null item.
void enrichSalesPacketItem(salesPacketItem* item);

// Runs sales readiness first. Fails when it fails or the configuration cannot be loaded;
// every read failure is reported inside the report.
Result<SalesPacketReport> salesPacket(const Deps& deps, const Context& ctx);

json::Ordered toJson(const salesPacketItem& it);
json::Ordered toJson(const SalesPacketReport& r);
void writeHumanSalesPacket(Writer& w, const SalesPacketReport& r);

}  // namespace tl::ops
