// The sandbox key bootstrap: one unauthenticated request for a temporary read-only key,
// made before the server exists when no API key is configured.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace tl::commerce {

// The largest part of the reply body that is read.
inline constexpr size_t kSandboxReplyLimit = 65536;

// Normalises a base URL: white space trimmed, every trailing "/" removed, and
// DefaultAPIBaseURL when nothing is left.
std::string normaliseBaseURL(std::string_view raw);

// POSTs "{}" to <base>/bootstrap/sandbox-key and returns the "api_key" of the reply,
// untrimmed. `client` may be null (a client with the 20-second limit is made). Fails with
// the URL check's own text, "issue sandbox key: <transport failure>",
// "issue sandbox key: HTTP %d" (status 400 and above), or
// "issue sandbox key: response contained no api_key".
Result<std::string> IssueSandboxKey(const Context& ctx, std::string_view baseURL, std::shared_ptr<http::Client> client);

}  // namespace tl::commerce
