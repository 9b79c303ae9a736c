// The operator command set's clock: the system time unless a test replaces it.
#pragma once

#include <chrono>
#include <functional>

namespace tl::ops {

using Clock = std::function<std::chrono::sys_time<std::chrono::microseconds>()>;

// The replaceable clock; assign to it to fix the time (and restore it afterwards).
Clock& nowFunc();

}  // namespace tl::ops
