// The default operator tool runners: each runs one operator command in process with
// in-memory writers and returns its JSON report under a tool-specific key.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tl::mcp {

Result<json::Value> runTradeloomSalesDashboard(const Context& ctx);
Result<json::Value> runTradeloomSalesBriefing(const Context& ctx);
Result<json::Value> runTradeloomSalesPacket(const Context& ctx);
Result<json::Value> runTradeloomReleaseRisk(const Context& ctx);
Result<json::Value> runTradeloomSalesScripts(const Context& ctx);
Result<json::Value> runTradeloomSalesFollowups(const Context& ctx);
Result<json::Value> runTradeloomSalesHandoff(const Context& ctx);
Result<json::Value> runTradeloomSalesAcceleration(const Context& ctx);
Result<json::Value> runTradeloomSalesOutcomeGuide(const Context& ctx);
Result<json::Value> runTradeloomSalesCallDayChecklist(const Context& ctx);
Result<json::Value> runTradeloomCallsCleanupPlan(const Context& ctx);
// Runs the dashboard, cleanup plan, release risk and call-day checklist runners in this
// order; the first failure ends it with that runner's error.
Result<json::Value> runTradeloomOperatorSnapshot(const Context& ctx);

// One command run as the runners make it: `words` through a fresh runner whose writers are
// buffers; the report decoded under `key`. Exposed for tests with their own runner.
struct CommandRun {
  std::string tool;
  std::string first;
  std::string second;
  std::string key;
};
namespace detail {
Result<json::Value> finishRun(const CommandRun& run, int exitCode, const std::string& out, const std::string& err);
}

}  // namespace tl::mcp
