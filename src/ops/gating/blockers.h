// tradeloom sales blockers: the blocking gates of sales readiness, technical blockers
// counted apart from the standing human approval requirement.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ops/gating/readiness.h"

namespace tl::ops {

struct salesBlocker {
  std::string name;
  std::string status;
  std::string evidence;
  std::string next_action;  // omitted when empty
};

struct SalesBlockersReport {
  ReportHeader header;
  std::vector<salesBlocker> blockers;
  struct {
    int64_t blocking_gates = 0;
    int64_t technical_blockers = 0;
    bool human_approval_required = false;
  } summary;
  std::string next_safe_action;
};

// Runs sales readiness first; fails only when it fails.
Result<SalesBlockersReport> salesBlockers(const Deps& deps, const Context& ctx);

json::Ordered toJson(const salesBlocker& b);
json::Ordered toJson(const SalesBlockersReport& r);
void writeHumanSalesBlockers(Writer& w, const SalesBlockersReport& r);

}  // namespace tl::ops
