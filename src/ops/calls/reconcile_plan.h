// tradeloom calls reconcile-plan: the unresolved calls sorted into fixed buckets by lead id
// and campaign, with one suggested action per bucket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ops/calls/unresolved.h"

namespace tl::ops {

struct callReconcileGroup {
  std::string name;
  int64_t count = 0;
  std::vector<std::string> statuses;
  std::vector<std::string> campaigns;  // omitted when empty
  std::string suggested_action;
};

struct CallsReconcilePlanReport {
  ReportHeader header;
  std::optional<std::vector<callReconcileGroup>> groups;  // null when there is no group
  struct {
    int64_t total_unresolved = 0;
    int64_t stale = 0;
    int64_t groups = 0;
  } summary;
  std::string next_safe_action;
};

struct Bucket {
  std::string name;
  std::string action;
};
Bucket reconcileBucket(const unresolvedCall& call);

// The list with `text` appended after trimming, unless it is empty or already present.
std::vector<std::string> appendUnique(std::vector<std::string> list, std::string_view text);

// Runs calls unresolved first; fails only when it fails.
Result<CallsReconcilePlanReport> callsReconcilePlan(const Deps& deps, const Context& ctx);

json::Ordered toJson(const CallsReconcilePlanReport& r);
void writeHumanCallsReconcilePlan(Writer& w, const CallsReconcilePlanReport& r);

}  // namespace tl::ops
