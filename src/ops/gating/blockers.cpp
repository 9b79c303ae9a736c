/*
 * Builds the sales blockers report on top of a sales readiness run. The readiness header and next
 * safe action are reused under a new command name, and only the blocking gates become blockers.
 * The report is rendered either as ordered JSON with the prospect header keys, or as one human
 * line of totals followed by one line per blocker.
 */
#include "ops/gating/blockers.h"

#include "base/text.h"

namespace tl::ops {

Result<SalesBlockersReport> salesBlockers(const Deps& deps, const Context& ctx) {
  auto ready = salesReadiness(deps, ctx);
  if (!ready) return std::unexpected(ready.error());
  SalesBlockersReport r;
  r.header = ready->header;
  r.header.command = "sales blockers";
  r.next_safe_action = ready->next_safe_action;
  for (const auto& g : ready->gates) {
    if (!g.blocking) continue;
    r.blockers.push_back({g.name, g.status, g.evidence, g.next_action});
    // A blocking human_approval gate sets the flag instead of being counted. For example, with
    // gates A, human_approval and B all blocking, blocking_gates is 3 and technical_blockers is 2.
    if (g.name == "human_approval") {
      r.summary.human_approval_required = true;
    } else {
      ++r.summary.technical_blockers;
    }
  }
  // The count is taken after the loop, so it covers every blocking gate, the human approval gate
  // included.
  r.summary.blocking_gates = static_cast<int64_t>(r.blockers.size());
  return r;
}

json::Ordered toJson(const salesBlocker& b) {
  json::Ordered e = json::Ordered::object();
  e["name"] = b.name;
  e["status"] = b.status;
  e["evidence"] = b.evidence;
  if (!b.next_action.empty()) e["next_action"] = b.next_action;
  return e;
}

json::Ordered toJson(const SalesBlockersReport& r) {
  json::Ordered j = json::Ordered::object();
  addHeader(j, r.header, HeaderKeys::kProspect);
  json::Ordered blockers = json::Ordered::array();
  for (const auto& b : r.blockers) blockers.push_back(toJson(b));
  j["blockers"] = std::move(blockers);
  json::Ordered s = json::Ordered::object();
  s["blocking_gates"] = r.summary.blocking_gates;
  s["technical_blockers"] = r.summary.technical_blockers;
  s["human_approval_required"] = r.summary.human_approval_required;
  j["summary"] = std::move(s);
  j["next_safe_action"] = r.next_safe_action;
  addNotes(j, r.header.notes);
  return j;
}

void writeHumanSalesBlockers(Writer& w, const SalesBlockersReport& r) {
  // prospect_calling_allowed is written as false whatever the gates say, and the evidence and next
  // action are quoted because they may contain spaces.
  std::string out = "readiness=" + r.header.observability_readiness +
                    " technical_blockers=" + std::to_string(r.summary.technical_blockers) +
                    " human_approval_required=" + boolText(r.summary.human_approval_required) +
                    " prospect_calling_allowed=false next=" + r.next_safe_action + "\n";
  for (const auto& b : r.blockers) {
    out += "blocker=" + b.name + " status=" + b.status + " evidence=" + goQuote(b.evidence) +
           " next=" + goQuote(b.next_action) + "\n";
  }
  w.write(out);
}

}  // namespace tl::ops
