// The cancellation context handed down from the serve loop to every blocking call.
// The launcher's context is never cancelled; tests and embedders may cancel one.
#pragma once

#include <atomic>
#include <memory>

namespace tl {

class Context {
 public:
  // A context that is never cancelled.
  static Context background() { return Context(nullptr); }
  // A context with its own cancel switch.
  static Context cancellable() { return Context(std::make_shared<std::atomic<bool>>(false)); }

  bool cancelled() const { return flag_ && flag_->load(std::memory_order_relaxed); }
  void cancel() const {
    if (flag_) flag_->store(true, std::memory_order_relaxed);
  }

 private:
  explicit Context(std::shared_ptr<std::atomic<bool>> f) : flag_(std::move(f)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The text a cancelled context reports.
inline constexpr const char* kContextCanceled = "context canceled";

}  // namespace tl
