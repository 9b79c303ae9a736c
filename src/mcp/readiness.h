// The readiness of the HTTP transport: whether the commerce service answered its last check.
// Probes are answered from the last check's outcome and never wait on a check; a probe that
// finds the outcome older than kReadyFresh starts the next check (one at a time, each bounded
// by kReadyCheckLimit), so that however often the server is probed, the commerce service sees
// at most one check every kReadyFresh.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"

namespace tl::mcp {

inline constexpr std::chrono::seconds kReadyFresh{10};
inline constexpr std::chrono::seconds kReadyCheckLimit{5};

// One check of the commerce service: empty when it answered, else why not (no address in
// it) and, apart, the detail for the server's log.
struct ReadyCheck {
  std::string reason;
  std::string detail;
};

struct ReadinessOptions {
  // Makes one check within what the context allows (kReadyCheckLimit).
  std::function<ReadyCheck(const Context&)> check;
  // Runs a check away from the prober's thread; the Readiness must outlive every check it ran.
  std::function<void(std::function<void()>)> spawn;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Receives one line when the outcome changes (ready, or not and why, with the detail).
  std::function<void(std::string_view line)> log;
};

class Readiness {
 public:
  struct State {
    bool ready = false;
    std::string reason;  // when not ready
  };

  explicit Readiness(ReadinessOptions opts);
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // The last check's outcome ("not checked yet" before the first has ended), starting a check
  // when none runs and the last one ended more than kReadyFresh ago. `ctx` is the server's:
  // its cancellation ends a check in flight.
  State probe(const Context& ctx);
  // The checks started so far.
  size_t checks() const;

 private:
  void finish(ReadyCheck outcome);

  ReadinessOptions opts_;
  mutable std::mutex mu_;
  bool checked_ = false;
  bool running_ = false;
  size_t started_ = 0;
  State state_{false, "the commerce service has not been checked yet"};
  std::string lastLogged_;
  std::chrono::steady_clock::time_point checkedAt_;
};

}  // namespace tl::mcp
