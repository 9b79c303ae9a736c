/*
 * Samples the system clock and truncates it to microseconds, the Time resolution.
 */
#include "ops/clock.h"

namespace tl::ops {

Time systemNow() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

}  // namespace tl::ops
