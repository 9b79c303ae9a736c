/*
 * Turns the time budget setting into seconds: parseTimeBudget checks a text, and
 * timeBudgetFromEnvironment feeds it the process setting.
 */
#include "ops/budget.h"

#include <charconv>
#include <cstdlib>

#include "base/settings.h"
#include "base/text.h"

namespace tl::ops {

Result<std::chrono::seconds> parseTimeBudget(const std::optional<std::string>& value) {
  if (!value) return kDefaultTimeBudget;
  const std::string_view t = trimSpace(*value);
  if (t.empty()) return kDefaultTimeBudget;
  long long n = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole trimmed text must be the number, from 1 to the maximum: " 45 " gives 45 seconds,
  // while "12s" (parsing stops short of the end), "0", "-5" and a number too big for long long all
  // fail.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || n < 1 || n > kMaxTimeBudget.count()) {
    return fail(std::string(kTimeBudgetVariable) + " must be a whole number of seconds from 1 to " +
                std::to_string(kMaxTimeBudget.count()) + ", not " + goQuote(clipText(*value, 64)));
  }
  return std::chrono::seconds(n);
}

Result<std::chrono::seconds> timeBudgetFromEnvironment() {
  std::optional<std::string> value;
  if (auto v = Settings::process()->get(kTimeBudgetVariable)) value = std::string(*v);
  return parseTimeBudget(value);
}

}  // namespace tl::ops
