// tradeloom release risk: the push risk of the current branch, analysed by the repository's
// own scripts/release_risk_report.py and passed on as it reports it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ops/deps.h"
#include "ops/report.h"

namespace tl::ops {

struct releaseRiskCommit {
  std::string hash;
  std::string title;
};

struct ReleaseRiskReport {
  std::string command;
  std::string branch_status;
  int64_t ahead_count = 0;
  int64_t changed_file_count = 0;
  std::map<std::string, int64_t> changed_file_categories;
  bool frontend_publish_trigger = false;
  std::vector<std::string> frontend_publish_trigger_paths;
  bool explicit_approval_required = false;
  bool safe_to_push_without_approval = false;
  bool working_tree_dirty = false;
  std::vector<std::string> working_tree_paths;
  std::string push_recommendation;
  std::vector<std::string> required_checks_before_push;
  std::vector<std::string> risk_notes;
  std::vector<releaseRiskCommit> commits;
};

// The root of the git repository around the working directory. Fails with
// "git repo root lookup failed: %s: %s" or "git repo root lookup returned empty path".
Result<std::string> gitRepoRoot(const Deps& deps, const Context& ctx, const Settings& settings);

// Decodes the script's output. Fails with the decoder's message.
Result<ReleaseRiskReport> decodeReleaseRiskReport(std::string_view output);

// Runs the script from the repository root. Fails with the root lookup's texts,
// "release risk report failed: %s: %s" or "release risk report returned invalid JSON: %s".
Result<ReleaseRiskReport> releaseRisk(const Deps& deps, const Context& ctx);

json::Ordered toJson(const ReleaseRiskReport& r);
void writeHumanReleaseRisk(Writer& w, const ReleaseRiskReport& r);

}  // namespace tl::ops
