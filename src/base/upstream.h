// A process-wide tally of the failures of the services this program waits on, by kind, for the
// HTTP transport's metrics. Each module notes its own failures where it sees them; nothing
// else reads or resets the tally.
#pragma once

#include <cstdint>
#include <string_view>

namespace tl::upstream {

enum class Kind { kCommerce, kDatabase, kProvider, kChild };
inline constexpr Kind kKinds[] = {Kind::kCommerce, Kind::kDatabase, Kind::kProvider, Kind::kChild};

// "commerce", "database", "provider", "child".
std::string_view name(Kind k);

// Counts one failure: a request that got no answer or a server error, a database connection or
// statement that failed, a child process that failed or was cut short.
void noteFailure(Kind k);

// The failures of kind `k` since the process started.
uint64_t failures(Kind k);

}  // namespace tl::upstream
