/*
 * Turns a salesDecision into the pieces that several sales reports share. On the JSON side these
 * are the flags and approval texts, in a fixed key order. On the human side they are the header
 * fields and the quoted approval lines. Every report therefore writes the decision the same way.
 */
#include "ops/gating/decision.h"

#include "base/text.h"
#include "ops/report.h"

namespace tl::ops {

void addDecisionFlags(json::Ordered& j, const salesDecision& d) {
  j["technical_go"] = d.technical_go;
  j["packet_ready"] = d.packet_ready;
  j["ready_for_approval"] = d.ready_for_approval;
  j["cleanup_candidates"] = d.cleanup_candidates;
}

void addApprovalTexts(json::Ordered& j, const salesDecision& d) {
  if (!d.cleanup_approval_text.empty()) j["cleanup_approval_text"] = d.cleanup_approval_text;
  if (!d.future_batch_approval_text.empty()) j["future_batch_approval_text"] = d.future_batch_approval_text;
}

// The go/no-go word goes in unquoted, and counts use std::to_string, so a decision with 3 ready
// leads reads ready=3.
std::string decisionFields(const salesDecision& d) {
  return "go_no_go=" + d.go_no_go + " technical_go=" + boolText(d.technical_go) +
         " packet_ready=" + boolText(d.packet_ready) + " ready=" + std::to_string(d.ready_for_approval) +
         " cleanup_candidates=" + std::to_string(d.cleanup_candidates);
}

void appendApprovalLines(std::string& out, const salesDecision& d) {
  if (!d.cleanup_approval_text.empty()) out += "cleanup_approval=" + goQuote(d.cleanup_approval_text) + "\n";
  if (!d.future_batch_approval_text.empty()) {
    out += "future_batch_approval=" + goQuote(d.future_batch_approval_text) + "\n";
  }
}

}  // namespace tl::ops
