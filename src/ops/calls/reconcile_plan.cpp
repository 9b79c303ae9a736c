/*
 * Sorts the unresolved calls into named buckets and folds them into one group per bucket, with a
 * count, the distinct statuses and campaigns, and the bucket's action. callsReconcilePlan runs
 * callsUnresolved and stops early when that header lacks a confirmed database binding or
 * readiness. Otherwise it calls reconcileBucket and appendUnique for each returned item. toJson
 * and writeHumanCallsReconcilePlan only render the finished report.
 */
#include "ops/calls/reconcile_plan.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "ops/probe.h"

namespace tl::ops {

// Lead id and campaign are trimmed and lower-cased, then tested for substrings in a fixed order,
// and the first match wins. A lead "Velora-Proof-2" lands in internal_proof, and campaign
// "USA-Launch" with lead "lead-check-1" lands in usa_launch_stale, not internal_pilot_artifact.
Bucket reconcileBucket(const unresolvedCall& call) {
  const std::string lead = asciiLower(trimSpace(call.lead_id));
  const std::string campaign = asciiLower(trimSpace(call.campaign));
  const auto has = [](const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; };
  if (has(campaign, "proof") || has(lead, "proof")) {
    return {"internal_proof", "read provider status and mark final internal proof outcome before another proof"};
  }
  if (has(lead, "velora")) {
    return {"external_customer_test_artifact",
            "read provider status, document as historical test artifact, and do not redial"};
  }
  if (has(campaign, "usa-launch")) {
    return {"usa_launch_stale", "read provider status and reconcile stale USA launch attempts before new batch"};
  }
  if (has(campaign, "us_outbound_pilot") || has(lead, "lead-check") || has(lead, "$lead_id")) {
    return {"internal_pilot_artifact", "read provider status and reconcile stale pilot/internal artifact"};
  }
  return {"unclassified_stale", "read provider status and classify before new dialing"};
}

// The list is taken by value and returned, so callers move it in and out. The check is exact and
// case-sensitive on the trimmed text: " queued" and "queued" count once, but "Queued" is added
// again.
std::vector<std::string> appendUnique(std::vector<std::string> list, std::string_view text) {
  const std::string t(trimSpace(text));
  if (t.empty() || std::find(list.begin(), list.end(), t) != list.end()) return list;
  list.push_back(t);
  return list;
}

Result<CallsReconcilePlanReport> callsReconcilePlan(const Deps& deps, const Context& ctx) {
  auto unresolved = callsUnresolved(deps, ctx);
  if (!unresolved) return std::unexpected(unresolved.error());
  CallsReconcilePlanReport r;
  r.header.command = "calls reconcile-plan";
  inheritHeader(r.header, unresolved->header);
  if (!r.header.canonical_db_binding_confirmed || !r.header.observability_ready) {
    r.next_safe_action = "restore call observability before reconciliation";
    return r;
  }
  // try_emplace creates a group only the first time a bucket name appears, so its name and action
  // are set once and later items only add to it.
  std::map<std::string, callReconcileGroup> byName;  // ordered by name in byte order
  for (const auto& item : unresolved->items) {
    const Bucket b = reconcileBucket(item);
    auto [it, created] = byName.try_emplace(b.name);
    callReconcileGroup& g = it->second;
    if (created) {
      g.name = b.name;
      g.suggested_action = b.action;
    }
    ++g.count;
    g.statuses = appendUnique(std::move(g.statuses), item.status);
    if (!trimSpace(item.campaign).empty()) g.campaigns = appendUnique(std::move(g.campaigns), item.campaign);
  }
  // Groups stay unset when no item was returned, and toJson writes that as null rather than an
  // empty list. Statuses and campaigns keep first-seen order until they are sorted here.
  if (!byName.empty()) {
    r.groups.emplace();
    for (auto& [name, g] : byName) {
      std::sort(g.statuses.begin(), g.statuses.end());
      std::sort(g.campaigns.begin(), g.campaigns.end());
      r.groups->push_back(std::move(g));
    }
  }
  // Both counts cover every active row, while the groups cover only the returned items, at most
  // 25. The group counts can therefore add up to less than total_unresolved.
  r.summary.total_unresolved = unresolved->summary.total_unresolved;
  r.summary.stale = unresolved->summary.stale;
  r.summary.groups = r.groups ? static_cast<int64_t>(r.groups->size()) : 0;
  r.next_safe_action = "provider readback and final-outcome classification for stale groups; no new dialing";
  return r;
}

json::Ordered toJson(const CallsReconcilePlanReport& r) {
  json::Ordered j = json::Ordered::object();
  addHeader(j, r.header, HeaderKeys::kNoGate);
  j["groups"] = listOrNull(r.groups, [](const callReconcileGroup& g) {
    json::Ordered e = json::Ordered::object();
    e["name"] = g.name;
    e["count"] = g.count;
    e["statuses"] = g.statuses;
    if (!g.campaigns.empty()) e["campaigns"] = g.campaigns;
    e["suggested_action"] = g.suggested_action;
    return e;
  });
  j["summary"] = {
      {"total_unresolved", r.summary.total_unresolved}, {"stale", r.summary.stale}, {"groups", r.summary.groups}};
  j["next_safe_action"] = r.next_safe_action;
  addNotes(j, r.header.notes);
  return j;
}

void writeHumanCallsReconcilePlan(Writer& w, const CallsReconcilePlanReport& r) {
  w.write("readiness=" + r.header.observability_readiness + " ready=" + boolText(r.header.observability_ready) +
          " unresolved=" + std::to_string(r.summary.total_unresolved) + " stale=" + std::to_string(r.summary.stale) +
          " groups=" + std::to_string(r.summary.groups) + " next=" + r.next_safe_action + "\n");
}

}  // namespace tl::ops
