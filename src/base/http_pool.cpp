/*
 * Lends each send a client from an idle list guarded by mu_, and make_ builds a new one when the
 * list is empty. The lock is held only while taking or returning a client, never during a request,
 * so sends run in parallel.
 */
#include "base/http_pool.h"

#include <mutex>
#include <vector>

namespace tl::http {

namespace {

class PooledClient final : public Client {
 public:
  PooledClient(std::function<std::shared_ptr<Client>()> make, size_t maxIdle) : make_(std::move(make)), max_(maxIdle) {}

  Result<Response> send(const Context& ctx, const Request& req) override {
    std::shared_ptr<Client> c = borrow();
    auto out = c->send(ctx, req);
    // The client goes back even after a failed send; once max_ clients are idle it is dropped and
    // closes when its last reference ends.
    giveBack(std::move(c));
    return out;
  }

 private:
  std::shared_ptr<Client> borrow() {
    {
      const std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    return make_();
  }
  void giveBack(std::shared_ptr<Client> c) {
    const std::lock_guard lock(mu_);
    if (idle_.size() < max_) idle_.push_back(std::move(c));
  }

  std::function<std::shared_ptr<Client>()> make_;
  size_t max_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Client>> idle_;
};

}  // namespace

std::shared_ptr<Client> newPooledClient(std::function<std::shared_ptr<Client>()> make, size_t maxIdle) {
  return std::make_shared<PooledClient>(std::move(make), maxIdle);
}

}  // namespace tl::http
