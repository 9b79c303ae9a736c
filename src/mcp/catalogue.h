// The tool catalogue: six catalogue read tools, the four checkout tools made from their
// canonical records, and twelve operator tools, each group a table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mcp/server.h"

namespace tl::mcp {

// A catalogue read tool: its entry and the GET it makes. The path is pathPrefix, then the
// argument `idKey` encoded as one segment (when set), then pathSuffix.
struct ReadTool {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::string_view idKey;  // required id argument, or empty
  std::string_view idDescription;
  std::string_view pathPrefix;
  std::string_view pathSuffix;
  std::vector<std::string_view> queryKeys;  // in the order they are read
};
const std::vector<ReadTool>& readTools();

// A default operator tool runner (see mcp/runners.h).
using DefaultRunner = Result<json::Value> (*)(const Context&);

// An operator tool: its catalogue entry, the operator command it runs and the key its report
// takes in the result, the Config field holding its runner and the runner that field gets by
// default. The snapshot runs four commands itself and has no words of its own.
struct OperatorTool {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::string_view first;  // command words passed to Run
  std::string_view second;
  std::string_view key;  // key of the report in the result
  Runner Config::*runner;
  DefaultRunner defaultRunner;
};
// The twelve operator tools, in catalogue order.
const std::vector<OperatorTool>& operatorTools();
// The tool whose runner lives in `field`.
const OperatorTool& operatorToolFor(Runner Config::*field);

// Whether `name` is one of the twelve operator tools.
bool isOperatorTool(std::string_view name);

// A checkout tool's title: "_" to spaces, each word capitalised, then "Id" to "ID".
std::string checkoutToolTitle(std::string_view name);

// The "tools/list" array for the two mode flags, built anew on every call.
json::Ordered buildMCPTools(bool operatorTools, bool sandbox);

}  // namespace tl::mcp
