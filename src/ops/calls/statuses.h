// The words of a call's state: the statuses a call row holds while it is active, and those the
// voice provider reports for a finished call.
#pragma once

#include <string_view>

namespace tl::ops {

// The active call statuses, in the order they are listed everywhere.
inline constexpr std::string_view kActiveStatuses[] = {"queued", "started", "ringing", "in_progress"};
bool isActiveStatus(std::string_view s);
// The statuses the voice provider reports for a finished call.
bool isProviderTerminalStatus(std::string_view s);

}  // namespace tl::ops
