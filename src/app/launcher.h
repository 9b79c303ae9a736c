// The entry point of tradeloom-mcp: help and version switches, the four environment
// variables, the sandbox key fallback, then the serve loop on standard input and output.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tl::app {

enum class Switch { kServe, kHelp, kVersion };

// The first argument that is exactly "-h", "--help", "-v" or "--version" decides; others are ignored.
Switch scanArguments(const std::vector<std::string_view>& args);

// The value of the first "--http VALUE" or "--http=VALUE"; none without the option. Fails
// with "--http needs [HOST:]PORT" when the value is missing.
Result<std::optional<std::string>> httpOption(const std::vector<std::string_view>& args);

// The eleven-line help text, each line ended by a line feed.
std::string helpText();

// The VERSION value, or BuildVersion when it is unset or empty.
std::string resolveVersion(const std::optional<std::string>& version);

// Runs the launcher with the process environment and standard streams; returns the exit code.
int launch(const std::vector<std::string_view>& args);

}  // namespace tl::app
