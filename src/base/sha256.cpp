#include "base/sha256.h"

#include <openssl/evp.h>

#include <mutex>

#include "base/dynlib.h"
#include "base/text.h"

namespace tl {

namespace {

struct Crypto {
  decltype(&::EVP_Digest) digest;
  decltype(&::EVP_sha256) sha256;
};

Result<const Crypto*> crypto() {
  static Crypto api;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr const char* kLib = "libcrypto.so.3";
    auto h = dynlib::open(kLib);
    if (!h) {
      error = "SHA-256 unavailable: " + h.error().text;
      return;
    }
    bool ok = dynlib::bind(*h, kLib, "EVP_Digest", api.digest, error);
    ok &= dynlib::bind(*h, kLib, "EVP_sha256", api.sha256, error);
    if (!ok) error = "SHA-256 unavailable: " + error;
  });
  if (!error.empty()) return fail(error);
  return &api;
}

}  // namespace

Result<std::string> sha256Hex(std::string_view data) {
  auto api = crypto();
  if (!api) return std::unexpected(api.error());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if ((*api)->digest(data.data(), data.size(), md, &len, (*api)->sha256(), nullptr) != 1) {
    return fail("SHA-256 failed");
  }
  return lowerHex(md, len);
}

}  // namespace tl
