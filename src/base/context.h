// The context handed down from the serve loop to every blocking call: a cancel switch and a
// time budget. One tool call, or one run of the operator command set, gets one budget for
// all its waits together (database, HTTP, child processes); each wait is cut to the time
// that is left, and once the budget is spent every further wait fails at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace tl {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context background() { return Context(nullptr); }
  // A context with its own cancel switch.
  static Context cancellable() { return Context(std::make_shared<std::atomic<bool>>(false)); }

  // A copy that must be done within `budget` from now (or by this context's own deadline,
  // when that comes first). The budget's length is kept for the texts that name it.
  Context withBudget(std::chrono::milliseconds budget) const {
    Context c = *this;
    const Clock::time_point end = Clock::now() + budget;
    if (!c.deadline_ || end < *c.deadline_) {
      c.deadline_ = end;
      c.budget_ = budget;
    }
    return c;
  }

  bool cancelled() const { return flag_ && flag_->load(std::memory_order_relaxed); }
  void cancel() const {
    if (flag_) flag_->store(true, std::memory_order_relaxed);
  }

  // The deadline, when there is one.
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // True once the deadline has passed.
  bool expired() const { return deadline_ && Clock::now() >= *deadline_; }
  // The limit of one wait: `limit`, cut to the time left (zero once the budget is spent).
  std::chrono::milliseconds bound(std::chrono::milliseconds limit) const {
    if (!deadline_) return limit;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
    return std::clamp(left, std::chrono::milliseconds::zero(), limit);
  }
  // The whole budget's length; zero when there is none.
  std::chrono::milliseconds budget() const { return budget_; }

  // A copy whose work must fit a reply of at most `bytes` (an MCP tool call's): the reports
  // stop building once they hold more text than that, rather than fill memory with a reply
  // no client could read.
  Context withReplyBound(size_t bytes) const {
    Context c = *this;
    c.replyBound_ = bytes;
    return c;
  }
  // The reply bound; zero when there is none (a command run from a shell).
  size_t replyBound() const { return replyBound_; }

 private:
  explicit Context(std::shared_ptr<std::atomic<bool>> f) : flag_(std::move(f)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
  std::optional<Clock::time_point> deadline_;
  std::chrono::milliseconds budget_{0};
  size_t replyBound_ = 0;
};

// The text a cancelled context reports.
inline constexpr const char* kContextCanceled = "context canceled";

// The text of a wait that the spent budget of `ctx` refused or cut short:
// "time budget of %d s spent" (milliseconds when the budget is not whole seconds).
inline std::string budgetSpentText(const Context& ctx) {
  const auto ms = ctx.budget().count();
  if (ms % 1000 == 0) return "time budget of " + std::to_string(ms / 1000) + " s spent";
  return "time budget of " + std::to_string(ms) + " ms spent";
}

}  // namespace tl
