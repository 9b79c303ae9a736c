/*
 * Exact, case-sensitive membership tests for status words; callers normalize first, as
 * statusForClassifying does for provider statuses.
 */
#include "ops/calls/statuses.h"

namespace tl::ops {

bool isActiveStatus(std::string_view s) {
  for (const auto a : kActiveStatuses) {
    if (a == s) return true;
  }
  return false;
}

bool isProviderTerminalStatus(std::string_view s) {
  return s == "ended" || s == "completed" || s == "failed" || s == "cancelled" || s == "canceled";
}

}  // namespace tl::ops
