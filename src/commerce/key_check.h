// Whether the commerce service accepts an API key: the sign-in of the HTTP transport's OAuth
// mode checks the key a person enters before it grants anything with it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http.h"

namespace tl::commerce {

enum class KeyVerdict { kAccepted, kRefused, kUnreachable };

// One cheap authenticated read (GET <base>/v1/products?limit=1 with the key): a 2xx reply
// accepts the key, 401 or 403 refuses it, anything else (no answer, another status) leaves it
// unchecked. A key that cannot be sent as a header value (a line break) is refused unsent.
KeyVerdict CheckAPIKey(const Context& ctx, std::string_view baseURL, const std::shared_ptr<http::Client>& client,
                       const std::string& key);

}  // namespace tl::commerce
