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

struct OperatorTool;
// How an operator tool runs by default (see mcp/runners.h): its command in process, or for the
// snapshot the four commands it puts together.
using ToolRun = Result<json::Value> (*)(const Context&, const OperatorTool&);

// An operator tool: its catalogue entry, the operator command it runs, the key its report takes
// in the result, and how it runs. One row per tool is all a new tool needs beside its report.
// The snapshot runs four commands itself and has no words of its own.
struct OperatorTool {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::string_view first;  // command words passed to Run
  std::string_view second;
  std::string_view key;  // key of the report in the result
  ToolRun run;
};
// The twelve operator tools, in catalogue order.
const std::vector<OperatorTool>& operatorTools();
// The row of the tool named `name`; none when there is no such tool.
const OperatorTool* operatorTool(std::string_view name);

// Whether `name` is one of the twelve operator tools.
bool isOperatorTool(std::string_view name);

// A checkout tool's title: "_" to spaces, each word capitalised, then "Id" to "ID".
std::string checkoutToolTitle(std::string_view name);

// The "tools/list" array for the two mode flags, built anew on every call.
json::Ordered buildMCPTools(bool operatorTools, bool sandbox);

}  // namespace tl::mcp
