/*
 * Wraps libcrypto, bound at run time on first need, into the sign-in's operations. Digests, HMAC
 * and AES-256-GCM go through the function table that api() fills once, while randomBytes uses the
 * kernel's getrandom, and base64url and sameBytes are plain code. seal and open share one layout:
 * nonce, then ciphertext, then tag.
 */
#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/dynlib.h"

namespace tl::crypto {

namespace {

// Function pointers typed after the libcrypto declarations, so each call through them is checked
// against the real signature.
struct Api {
  decltype(&::EVP_Digest) digest;
  decltype(&::EVP_sha256) sha256;
  decltype(&::HMAC) hmac;
  decltype(&::EVP_aes_256_gcm) aes256gcm;
  decltype(&::EVP_CIPHER_CTX_new) ctxNew;
  decltype(&::EVP_CIPHER_CTX_free) ctxFree;
  decltype(&::EVP_CIPHER_CTX_ctrl) ctxCtrl;
  decltype(&::EVP_EncryptInit_ex) encryptInit;
  decltype(&::EVP_EncryptUpdate) encryptUpdate;
  decltype(&::EVP_EncryptFinal_ex) encryptFinal;
  decltype(&::EVP_DecryptInit_ex) decryptInit;
  decltype(&::EVP_DecryptUpdate) decryptUpdate;
  decltype(&::EVP_DecryptFinal_ex) decryptFinal;
};

Result<const Api*> api() {
  static Api a;
  static std::string error;
  static std::once_flag once;
  // call_once runs the load once per process; a failure stays in error, so every later call fails
  // with the same text and the library is not tried again.
  std::call_once(once, [] {
    constexpr const char* kLib = "libcrypto.so.3";
    auto h = dynlib::open(kLib);
    if (!h) {
      error = "crypto unavailable: " + h.error().text;
      return;
    }
    // The &= does not short-circuit, so every symbol is bound even after one fails.
    bool ok = dynlib::bind(*h, kLib, "EVP_Digest", a.digest, error);
    ok &= dynlib::bind(*h, kLib, "EVP_sha256", a.sha256, error);
    ok &= dynlib::bind(*h, kLib, "HMAC", a.hmac, error);
    ok &= dynlib::bind(*h, kLib, "EVP_aes_256_gcm", a.aes256gcm, error);
    ok &= dynlib::bind(*h, kLib, "EVP_CIPHER_CTX_new", a.ctxNew, error);
    ok &= dynlib::bind(*h, kLib, "EVP_CIPHER_CTX_free", a.ctxFree, error);
    ok &= dynlib::bind(*h, kLib, "EVP_CIPHER_CTX_ctrl", a.ctxCtrl, error);
    ok &= dynlib::bind(*h, kLib, "EVP_EncryptInit_ex", a.encryptInit, error);
    ok &= dynlib::bind(*h, kLib, "EVP_EncryptUpdate", a.encryptUpdate, error);
    ok &= dynlib::bind(*h, kLib, "EVP_EncryptFinal_ex", a.encryptFinal, error);
    ok &= dynlib::bind(*h, kLib, "EVP_DecryptInit_ex", a.decryptInit, error);
    ok &= dynlib::bind(*h, kLib, "EVP_DecryptUpdate", a.decryptUpdate, error);
    ok &= dynlib::bind(*h, kLib, "EVP_DecryptFinal_ex", a.decryptFinal, error);
    if (!ok) error = "crypto unavailable: " + error;
  });
  if (!error.empty()) return fail(error);
  return &a;
}

// With these sizes a sealed value is 28 bytes longer than its plaintext: a 32-byte key seals to 60
// bytes.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kKeyBytes = 32;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop asks again for the rest; an
  // interrupted call is retried, and any other error ends it.
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> sha256(std::string_view data) {
  auto a = api();
  if (!a) return std::unexpected(a.error());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if ((*a)->digest(data.data(), data.size(), md, &len, (*a)->sha256(), nullptr) != 1) return fail("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(md), len);
}

Result<std::string> hmacSha256(std::string_view key, std::string_view data) {
  auto a = api();
  if (!a) return std::unexpected(a.error());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!(*a)->hmac((*a)->sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), md, &len)) {
    return fail("HMAC-SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

Result<std::string> seal(std::string_view key, std::string_view plain, std::string_view aad) {
  auto a = api();
  if (!a) return std::unexpected(a.error());
  if (key.size() != kKeyBytes) return fail("seal: the key must be 32 bytes");
  // A fresh nonce on each call means sealing the same key twice gives different values.
  auto nonce = randomBytes(kNonceBytes);
  if (!nonce) return std::unexpected(nonce.error());
  const Api& c = **a;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(c.ctxFree)> ctx(c.ctxNew(), c.ctxFree);
  std::string out = *nonce;
  out.resize(kNonceBytes + plain.size() + kTagBytes);
  auto* cipher = reinterpret_cast<unsigned char*>(out.data()) + kNonceBytes;
  int n = 0, m = 0;
  // GCM emits as much ciphertext as plaintext, so the tag goes at nonce plus plaintext length. The
  // aad is fed with a null output buffer, which authenticates it without encrypting it, and is
  // skipped when empty.
  const bool ok = ctx && c.encryptInit(ctx.get(), c.aes256gcm(), nullptr, bytes(key), bytes(*nonce)) == 1 &&
                  (aad.empty() || c.encryptUpdate(ctx.get(), nullptr, &n, bytes(aad), static_cast<int>(aad.size())) == 1) &&
                  c.encryptUpdate(ctx.get(), cipher, &n, bytes(plain), static_cast<int>(plain.size())) == 1 &&
                  c.encryptFinal(ctx.get(), cipher + n, &m) == 1 &&
                  c.ctxCtrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), cipher + plain.size()) == 1;
  if (!ok) return fail("seal failed");
  return out;
}

Result<std::string> open(std::string_view key, std::string_view sealed, std::string_view aad) {
  auto a = api();
  if (!a) return std::unexpected(a.error());
  // A value shorter than nonce plus tag cannot have been sealed; it gets the same text as a failed
  // tag check.
  if (key.size() != kKeyBytes || sealed.size() < kNonceBytes + kTagBytes) return fail("sealed value does not open");
  const Api& c = **a;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(c.ctxFree)> ctx(c.ctxNew(), c.ctxFree);
  const std::string_view nonce = sealed.substr(0, kNonceBytes);
  const std::string_view cipher = sealed.substr(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  // Copied because the control call takes a writable pointer.
  std::string tag(sealed.substr(sealed.size() - kTagBytes));
  std::string out(cipher.size(), '\0');
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, m = 0;
  const bool ok = ctx && c.decryptInit(ctx.get(), c.aes256gcm(), nullptr, bytes(key), bytes(nonce)) == 1 &&
                  (aad.empty() || c.decryptUpdate(ctx.get(), nullptr, &n, bytes(aad), static_cast<int>(aad.size())) == 1) &&
                  c.decryptUpdate(ctx.get(), plain, &n, bytes(cipher), static_cast<int>(cipher.size())) == 1 &&
                  c.ctxCtrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
                  c.decryptFinal(ctx.get(), plain + n, &m) == 1;
  if (!ok) return fail("sealed value does not open");
  return out;
}

// Each 3 input bytes become 4 characters, and a trailing 1 or 2 bytes become 2 or 3 with no
// padding. 32 bytes give 10 full groups and a remainder of 2: 43 characters, the length reserve()
// computes as (32*4+2)/3.
std::string base64url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (in.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

bool sameBytes(std::string_view a, std::string_view b) {
  // The loop always runs to the longer length, reading 0 past the end of the shorter one; a length
  // difference alone already sets diff, so ab and ab followed by a zero byte differ.
  const size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

}  // namespace tl::crypto
