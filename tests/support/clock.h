// Fixes the operator command set's clock for one test.
#pragma once

#include <chrono>

#include "ops/clock.h"

namespace tl::test {

inline std::chrono::sys_time<std::chrono::microseconds> utc(int y, unsigned mo, unsigned d, int h, int mi) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi};
}

class FixedClock {
 public:
  explicit FixedClock(std::chrono::sys_time<std::chrono::microseconds> t) : saved_(ops::nowFunc()) {
    ops::nowFunc() = [t] { return t; };
  }
  ~FixedClock() { ops::nowFunc() = saved_; }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;

 private:
  ops::Clock saved_;
};

}  // namespace tl::test
