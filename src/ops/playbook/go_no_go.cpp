/*
 * Builds the go/no-go report from the blockers, packet and cleanup-plan reports, run in that
 * order, returning the first error. Their headers are combined and a salesDecision is filled from
 * their counts. The next safe action goes by priority: packet approval when technically go, then
 * cleanup approval while cleanup candidates exist, else the blockers' own next action. The batch
 * approval text is drafted only when the packet can fill a full batch.
 */
#include "ops/playbook/go_no_go.h"

#include "base/text.h"
#include "ops/calls/cleanup_plan.h"

namespace tl::ops {

namespace {

constexpr std::string_view kRequestPacketApproval =
    "request explicit human approval for the exact tradeloom sales packet before any call create";

}  // namespace

// Returns empty unless the packet is ready, its ready count reaches target_batch_size and nothing
// is missing for the batch.
std::string salesBatchApprovalText(const SalesPacketReport& packet) {
  if (!packet.packet_ready || packet.summary.ready_for_approval < packet.target_batch_size ||
      packet.summary.missing_for_five_batch > 0) {
    return "";
  }
  std::vector<std::string_view> names;
  // Takes the first target_batch_size ready items in packet order. With a target of 5 and ready
  // flags T,F,T,T,T,T,T, items 1, 3, 4, 5 and 6 are named, and the loop stops before the seventh.
  for (const auto& item : packet.items) {
    if (static_cast<int64_t>(names.size()) >= packet.target_batch_size) break;
    if (item.ready_for_approval) names.push_back(item.company_name);
  }
  // The item list can hold fewer ready items than the summary count; in that case the text is
  // empty too.
  if (static_cast<int64_t>(names.size()) < packet.target_batch_size) return "";
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += names[i];
  }
  return "Approved: place one controlled outbound batch of " + std::to_string(packet.target_batch_size) +
         " US-only calls, in this order: " + list +
         ". Use only the public E.164 numbers returned by tradeloom sales packet, one attempt per lead, no retries, "
         "stop immediately on opt-out/DNC/no-sales, and do not expand beyond this packet.";
}

Result<SalesGoNoGoReport> salesGoNoGo(const Deps& deps, const Context& ctx) {
  auto blockers = salesBlockers(deps, ctx);
  if (!blockers) return std::unexpected(blockers.error());
  auto packet = salesPacket(deps, ctx);
  if (!packet) return std::unexpected(packet.error());
  auto cleanup = callsCleanupPlan(deps, ctx);
  if (!cleanup) return std::unexpected(cleanup.error());

  SalesGoNoGoReport r;
  r.header = combinedHeader("sales go-no-go", {&blockers->header, &packet->header, &cleanup->header});
  salesDecision& d = r.decision;
  // Cleanup candidates do not affect technical_go; they only steer the next safe action below.
  d.technical_go =
      blockers->summary.technical_blockers == 0 && packet->packet_ready && packet->summary.missing_for_five_batch == 0;
  d.go_no_go = std::string(d.technical_go ? kTechnicalGo : kNoGo);
  d.packet_ready = packet->packet_ready;
  d.ready_for_approval = packet->summary.ready_for_approval;
  d.cleanup_candidates = cleanup->summary.cleanup_candidates;
  d.cleanup_readiness = cleanup->header.observability_readiness;
  // The cleanup approval text exists only when the plan produced an SQL preview.
  if (cleanup->sql_preview) d.cleanup_approval_text = cleanup->sql_preview->approval_text;
  d.future_batch_approval_text = salesBatchApprovalText(*packet);
  r.target_batch_size = packet->target_batch_size;
  r.missing_for_five_batch = packet->summary.missing_for_five_batch;
  r.blockers = blockers->blockers;
  if (d.technical_go) {
    r.next_safe_action = std::string(kRequestPacketApproval);
  } else if (d.cleanup_candidates > 0) {
    r.next_safe_action = std::string(kApproveCleanupAction);
  } else {
    r.next_safe_action = blockers->next_safe_action;
  }
  return r;
}

json::Ordered toJson(const SalesGoNoGoReport& r) {
  json::Ordered j = json::Ordered::object();
  const salesDecision& d = r.decision;
  addHeader(j, r.header, HeaderKeys::kProspect, &d.go_no_go);
  // The flags are written one by one rather than through addDecisionFlags, so that
  // target_batch_size and missing_for_five_batch sit between them.
  j["technical_go"] = d.technical_go;
  j["packet_ready"] = d.packet_ready;
  j["target_batch_size"] = r.target_batch_size;
  j["ready_for_approval"] = d.ready_for_approval;
  j["missing_for_five_batch"] = r.missing_for_five_batch;
  j["cleanup_candidates"] = d.cleanup_candidates;
  addApprovalTexts(j, d);
  json::Ordered blockers = json::Ordered::array();
  for (const auto& b : r.blockers) blockers.push_back(toJson(b));
  j["blockers"] = std::move(blockers);
  j["next_safe_action"] = r.next_safe_action;
  addNotes(j, r.header.notes);
  return j;
}

void writeHumanSalesGoNoGo(Writer& w, const SalesGoNoGoReport& r) {
  std::string out = decisionFields(r.decision) + " live_calling_allowed=false next=" + r.next_safe_action + "\n";
  appendApprovalLines(out, r.decision);
  w.write(out);
}

}  // namespace tl::ops
