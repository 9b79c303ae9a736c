#include "ops/clock.h"

namespace tl::ops {

Clock& nowFunc() {
  static Clock clock = [] {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  };
  return clock;
}

}  // namespace tl::ops
