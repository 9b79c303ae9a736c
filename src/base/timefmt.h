// RFC 3339 texts for points in time.
#pragma once

#include <chrono>
#include <string>

namespace tl::timefmt {

using Micros = std::chrono::sys_time<std::chrono::microseconds>;

// RFC 3339 with the fraction of a second shown only as far as it is not zero, at the given
// offset from UTC ("Z" when the offset is 0). The zero time of the reports,
// 0001-01-01T00:00:00Z, is written like any other.
std::string rfc3339(Micros t, int offsetSeconds = 0);

// RFC 3339 with whole seconds (the fraction dropped).
std::string rfc3339Seconds(Micros t, int offsetSeconds = 0);

// The reports' zero time.
inline constexpr Micros kZeroTime =
    std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1} + std::chrono::microseconds{0};

}  // namespace tl::timefmt
