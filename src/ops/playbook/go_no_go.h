// tradeloom sales go-no-go: the blockers, the sales packet and the cleanup plan combined into
// one decision, never "go": at best "technical_go_human_approval_required", with the exact
// texts a human must approve.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ops/gating/blockers.h"
#include "ops/gating/decision.h"
#include "ops/playbook/packet.h"

namespace tl::ops {

inline constexpr std::string_view kTechnicalGo = "technical_go_human_approval_required";
inline constexpr std::string_view kNoGo = "no_go";

struct SalesGoNoGoReport {
  ReportHeader header;
  salesDecision decision;
  int64_t target_batch_size = 0;
  int64_t missing_for_five_batch = 0;
  std::vector<salesBlocker> blockers;
  std::string next_safe_action;
};

// The approval sentence for one batch of the first `target_batch_size` ready leads of a
// complete packet, in packet order; "" unless the packet is ready with enough ready leads.
std::string salesBatchApprovalText(const SalesPacketReport& packet);

// Runs the blockers, the packet and the cleanup plan in this order; fails with the first error.
Result<SalesGoNoGoReport> salesGoNoGo(const Deps& deps, const Context& ctx);

json::Ordered toJson(const SalesGoNoGoReport& r);
void writeHumanSalesGoNoGo(Writer& w, const SalesGoNoGoReport& r);

}  // namespace tl::ops
