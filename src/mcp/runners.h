// How the operator tools run by default: each runs its operator command in process with
// in-memory writers and returns its JSON report under its tool's key; the snapshot puts four of
// them together. The commands, keys and tool names are those of the operator tool table
// (mcp/catalogue.h), whose rows name these functions.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tl::mcp {

struct OperatorTool;

// One command run: the tool's two words through a fresh runner whose writers are buffers.
// Fails with the error buffer's text, "tradeloom <words> exited with code %d", or
// "failed to decode tradeloom <words> output: %w".
Result<json::Value> runOperatorCommand(const Context& ctx, const OperatorTool& tool);

// The snapshot (`self`): the dashboard, cleanup plan, release risk and call-day checklist tools,
// each as its row runs it (never a runner that stands in for one), in this order; the first
// failure ends it with that tool's error.
Result<json::Value> runOperatorSnapshot(const Context& ctx, const OperatorTool& self);

namespace detail {
// The result of a finished command run of `tool`: its exit code and the two buffers.
Result<json::Value> finishRun(const OperatorTool& tool, int exitCode, const std::string& out, const std::string& err);
}  // namespace detail

}  // namespace tl::mcp
