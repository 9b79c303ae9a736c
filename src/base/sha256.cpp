#include "base/sha256.h"

#include "base/crypto.h"
#include "base/text.h"

namespace tl {

Result<std::string> sha256Hex(std::string_view data) {
  auto digest = crypto::sha256(data);
  if (!digest) {
    // "SHA-256 unavailable: " and the loader's message, as the cleanup set identifier reports it.
    std::string_view why = digest.error().text;
    constexpr std::string_view kLoader = "crypto unavailable: ";
    if (why.starts_with(kLoader)) why.remove_prefix(kLoader.size());
    return fail("SHA-256 unavailable: " + std::string(why));
  }
  return lowerHex(reinterpret_cast<const unsigned char*>(digest->data()), digest->size());
}

}  // namespace tl
