// The go/no-go decision as the sales reports carry it from go/no-go through the handoff and the
// dashboard to the briefing, the acceleration plan, the checklist and the snapshot: the word,
// the flags and counts it rests on, and the two texts a human may approve.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tl::ops {

struct salesDecision {
  std::string go_no_go;
  bool technical_go = false;
  bool packet_ready = false;
  int64_t ready_for_approval = 0;
  int64_t cleanup_candidates = 0;
  // The readiness word of the cleanup plan the count comes from: the count is evidence only
  // when it is "ready" (the plan's reads all succeeded). Not written in the reports.
  std::string cleanup_readiness;
  std::string cleanup_approval_text;       // omitted when empty
  std::string future_batch_approval_text;  // omitted when empty
};

// The next safe action while local cleanup candidates wait for their approval.
inline constexpr std::string_view kApproveCleanupAction =
    "review and approve the exact local cleanup text before rechecking sales go-no-go; no dialing";

// Adds "technical_go", "packet_ready", "ready_for_approval" and "cleanup_candidates", in this
// order.
void addDecisionFlags(json::Ordered& j, const salesDecision& d);
// Adds the two approval texts, each only when it is not empty.
void addApprovalTexts(json::Ordered& j, const salesDecision& d);

// "go_no_go=%s technical_go=%t packet_ready=%t ready=%d cleanup_candidates=%d", the start of the
// human header lines.
std::string decisionFields(const salesDecision& d);
// The human lines "cleanup_approval=%q" and "future_batch_approval=%q", each only when its text
// is not empty.
void appendApprovalLines(std::string& out, const salesDecision& d);

}  // namespace tl::ops
