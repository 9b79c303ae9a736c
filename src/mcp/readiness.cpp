#include "mcp/readiness.h"

namespace tl::mcp {

Readiness::Readiness(ReadinessOptions opts) : opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return std::chrono::steady_clock::now(); };
}

Readiness::State Readiness::probe(const Context& ctx) {
  State known;
  {
    const std::lock_guard lock(mu_);
    known = state_;
    const bool stale = !checked_ || opts_.now() - checkedAt_ > kReadyFresh;
    if (running_ || !stale || !opts_.check || !opts_.spawn) return known;
    running_ = true;
    ++started_;
  }
  // The check runs elsewhere; this probe is answered with what was known before it.
  opts_.spawn([this, ctx] { finish(opts_.check(ctx.withBudget(kReadyCheckLimit))); });
  return known;
}

size_t Readiness::checks() const {
  const std::lock_guard lock(mu_);
  return started_;
}

void Readiness::finish(ReadyCheck outcome) {
  std::string line;
  {
    const std::lock_guard lock(mu_);
    running_ = false;
    checked_ = true;
    checkedAt_ = opts_.now();
    state_.ready = outcome.reason.empty();
    state_.reason = outcome.reason;
    // The log hears of changes only: a probe every few seconds writes nothing while all is well.
    const std::string now = state_.ready ? std::string("ready") : outcome.reason;
    if (now != lastLogged_) {
      line = state_.ready ? "readiness: the commerce service answers"
                          : "readiness: " + outcome.reason + (outcome.detail.empty() ? "" : ": " + outcome.detail);
      lastLogged_ = now;
    }
  }
  if (!line.empty() && opts_.log) opts_.log(line);
}

}  // namespace tl::mcp
