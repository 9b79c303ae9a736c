/*
 * One relaxed atomic counter per upstream kind, indexed by the enum's value, lets any thread count
 * failures and read totals without a lock; name gives each kind its metric label.
 */
#include "base/upstream.h"

#include <atomic>

namespace tl::upstream {

namespace {

std::atomic<uint64_t> tally[std::size(kKinds)];

}  // namespace

std::string_view name(Kind k) {
  switch (k) {
    case Kind::kCommerce:
      return "commerce";
    case Kind::kDatabase:
      return "database";
    case Kind::kProvider:
      return "provider";
    case Kind::kChild:
      return "child";
  }
  return "";
}

void noteFailure(Kind k) { tally[static_cast<size_t>(k)].fetch_add(1, std::memory_order_relaxed); }

uint64_t failures(Kind k) { return tally[static_cast<size_t>(k)].load(std::memory_order_relaxed); }

}  // namespace tl::upstream
