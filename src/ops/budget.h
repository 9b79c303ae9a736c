// The time budget of one tool call of the MCP server and of one run of the operator command
// set: every database, provider and child-process wait of the call shares it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tl::ops {

inline constexpr std::string_view kTimeBudgetVariable = "TRADELOOM_TIME_BUDGET_SECONDS";

// Thirty seconds: a report chain whose database answers takes well under a second, and one
// stuck wait (a statement on a locked table runs into its 20-second limit) still leaves
// time for the rest of the chain to say what it could not read.
inline constexpr std::chrono::seconds kDefaultTimeBudget{30};
inline constexpr std::chrono::seconds kMaxTimeBudget{3600};

// The budget a setting names: unset or blank gives kDefaultTimeBudget; otherwise whole
// seconds from 1 to 3600. Fails with "TRADELOOM_TIME_BUDGET_SECONDS must be a whole number
// of seconds from 1 to 3600, not %q".
Result<std::chrono::seconds> parseTimeBudget(const std::optional<std::string>& value);

// The budget the process environment names.
Result<std::chrono::seconds> timeBudgetFromEnvironment();

}  // namespace tl::ops
