// The operator command set's clock: what a report takes as now (Deps::now).
#pragma once

#include <chrono>
#include <functional>

namespace tl::ops {

using Time = std::chrono::sys_time<std::chrono::microseconds>;
using Clock = std::function<Time()>;

// The system's time, to the microsecond: every run's clock unless a test fixes it.
Time systemNow();

}  // namespace tl::ops
