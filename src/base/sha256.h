// SHA-256 through OpenSSL's libcrypto, loaded on first use.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tl {

// The digest of `data` as 64 lower-case hexadecimal digits. Fails only when libcrypto
// cannot be loaded.
Result<std::string> sha256Hex(std::string_view data);

}  // namespace tl
