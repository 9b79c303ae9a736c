// The checkout tools as data: one record per tool, from which both the MCP catalogue entry
// and the commerce API call are made.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tl::commerce {

struct CanonicalTool {
  std::string Name;
  std::string Description;
  std::string Method;        // "POST" or "PUT"
  std::string PathTemplate;  // below the base URL; may hold "{sessionID}"
  json::Value RequestSchema;
};

// The four checkout tools in their fixed order, built anew on every call: callers own and
// may change what they get.
std::vector<CanonicalTool> CanonicalTools();

// The record named exactly `name`, or none.
std::optional<CanonicalTool> ToolByName(std::string_view name);

}  // namespace tl::commerce
