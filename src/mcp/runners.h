// The default operator tool runners: each runs one operator command in process with
// in-memory writers and returns its JSON report under its tool's key. The commands, keys and
// tool names are those of the operator tool table (mcp/catalogue.h).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tl::mcp {

struct OperatorTool;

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

// One command run as the runners make it: the tool's two words through a fresh runner whose
// writers are buffers. Fails with the error buffer's text, "tradeloom <words> exited with
// code %d", or "failed to decode tradeloom <words> output: %w".
Result<json::Value> runOperatorCommand(const Context& ctx, const OperatorTool& tool);

namespace detail {
// The result of a finished command run of `tool`: its exit code and the two buffers.
Result<json::Value> finishRun(const OperatorTool& tool, int exitCode, const std::string& out, const std::string& err);
}  // namespace detail

}  // namespace tl::mcp
