// Instants for tests of the operator command set's clock.
#pragma once

#include <chrono>

namespace tl::test {

// The UTC instant of a calendar date and time of day.
inline std::chrono::sys_time<std::chrono::microseconds> utc(int y, unsigned mo, unsigned d, int h, int mi) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi};
}

}  // namespace tl::test
