/*
 * Builds the service configuration from a settings map and keeps the process-wide set of secret
 * values used for redaction. loadConfigWithDotenv starts from a copy of the process environment,
 * lets ".env" fill unset or blank keys and ".env.local" override any key, then remembers the
 * secret settings. Load then walks the key table, which binds each environment name to a Config
 * member pointer and a default. Dotenv files are read in chunks and applied line by line, stopping
 * at the first bad line. configuredSecrets merges the current process values with everything
 * remembered so far, under the same mutex rememberSecrets uses.
 */
#include "ops/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <variant>
#include <vector>

#include <mutex>
#include <set>

#include "base/text.h"
#include "build_constants.h"

namespace tl::ops {

namespace {

using IntField = int32_t Config::*;
using TextField = std::string Config::*;

// One table row: field names the member in parse errors, env is the settings name, and the
// variant's alternative decides whether the value is parsed as an int or copied as text.
struct Key {
  std::string_view field;
  std::string_view env;
  std::variant<IntField, TextField> member;
  std::string defaultValue;  // empty: no default
};

// The 44 keys in field order.
const std::vector<Key>& keys() {
  // Built on the first call and kept for the process; the FromEmail and WebsiteBaseURL defaults
  // are composed from build constants at that point.
  static const std::vector<Key> table = {
      {"Port", "PORT", &Config::Port, "8080"},
      {"Environment", "ENVIRONMENT", &Config::Environment, "development"},
      {"Version", "VERSION", &Config::Version, "0.1.0"},
      {"DatabaseHost", "DATABASE_HOST", &Config::DatabaseHost, "localhost"},
      {"DatabasePort", "DATABASE_PORT", &Config::DatabasePort, "5432"},
      {"DatabaseName", "DATABASE_NAME", &Config::DatabaseName, "tradeloom"},
      {"DatabaseUser", "DATABASE_USER", &Config::DatabaseUser, "tradeloom"},
      {"DatabasePassword", "DATABASE_PASSWORD", &Config::DatabasePassword, ""},
      {"DatabaseSSLMode", "DATABASE_SSL_MODE", &Config::DatabaseSSLMode, "disable"},
      {"DatabasePoolMaxConns", "DATABASE_POOL_MAX_CONNS", &Config::DatabasePoolMaxConns, "12"},
      {"DatabasePoolMinConns", "DATABASE_POOL_MIN_CONNS", &Config::DatabasePoolMinConns, "2"},
      {"DatabasePoolMaxConnLifetimeMinutes", "DATABASE_POOL_MAX_CONN_LIFETIME_MINUTES",
       &Config::DatabasePoolMaxConnLifetimeMinutes, "60"},
      {"DatabasePoolMaxConnIdleTimeMinutes", "DATABASE_POOL_MAX_CONN_IDLE_TIME_MINUTES",
       &Config::DatabasePoolMaxConnIdleTimeMinutes, "30"},
      {"PubSubProject", "PUBSUB_PROJECT", &Config::PubSubProject, ""},
      {"EventsTopic", "EVENTS_TOPIC", &Config::EventsTopic, "tradeloom-events"},
      {"WebhooksTopic", "WEBHOOKS_TOPIC", &Config::WebhooksTopic, "tradeloom-webhooks"},
      {"APIKeyPrefix", "API_KEY_PREFIX", &Config::APIKeyPrefix, "tl_"},
      {"CheckoutLinkSigningSecret", "CHECKOUT_LINK_SIGNING_SECRET", &Config::CheckoutLinkSigningSecret, ""},
      {"CheckoutTokenTTLMinutes", "CHECKOUT_TOKEN_TTL_MINUTES", &Config::CheckoutTokenTTLMinutes, "15"},
      {"CheckoutTokenMaxTTLMin", "CHECKOUT_TOKEN_MAX_TTL_MINUTES", &Config::CheckoutTokenMaxTTLMin, "60"},
      {"CheckoutTokenRateLimitMin", "CHECKOUT_TOKEN_RATE_LIMIT_PER_MIN", &Config::CheckoutTokenRateLimitMin, "60"},
      {"WebhookDeliveryMaxAttempts", "WEBHOOK_DELIVERY_MAX_ATTEMPTS", &Config::WebhookDeliveryMaxAttempts, "5"},
      {"WebhookDeliveryRetryPollSec", "WEBHOOK_DELIVERY_RETRY_POLL_SECONDS", &Config::WebhookDeliveryRetryPollSec,
       "15"},
      {"WebhookDeliveryRetryBatch", "WEBHOOK_DELIVERY_RETRY_BATCH_SIZE", &Config::WebhookDeliveryRetryBatch, "25"},
      {"WebhookDeliveryRetryBaseSec", "WEBHOOK_DELIVERY_RETRY_BASE_SECONDS", &Config::WebhookDeliveryRetryBaseSec,
       "30"},
      {"StripeSecretKey", "STRIPE_SECRET_KEY", &Config::StripeSecretKey, ""},
      {"StripeWebhookSecret", "STRIPE_WEBHOOK_SECRET", &Config::StripeWebhookSecret, ""},
      {"StripePublishableKey", "STRIPE_PUBLISHABLE_KEY", &Config::StripePublishableKey, ""},
      {"GA4MeasurementID", "GA4_MEASUREMENT_ID", &Config::GA4MeasurementID, ""},
      {"GA4APISecret", "GA4_API_SECRET", &Config::GA4APISecret, ""},
      {"ResendAPIKey", "RESEND_API_KEY", &Config::ResendAPIKey, ""},
      {"FromEmail", "FROM_EMAIL", &Config::FromEmail, "Tradeloom <hello@" + std::string(build::WebsiteHost) + ">"},
      {"PublicBaseURL", "PUBLIC_BASE_URL", &Config::PublicBaseURL, "http://localhost:8080"},
      {"WebsiteBaseURL", "WEBSITE_BASE_URL", &Config::WebsiteBaseURL, std::string(build::WebsiteOrigin)},
      {"GoogleClientID", "GOOGLE_CLIENT_ID", &Config::GoogleClientID, ""},
      {"AppleServiceID", "APPLE_SERVICE_ID", &Config::AppleServiceID, ""},
      {"AppleRedirectURL", "APPLE_REDIRECT_URL", &Config::AppleRedirectURL, ""},
      {"ShopifyAppKey", "SHOPIFY_APP_KEY", &Config::ShopifyAppKey, ""},
      {"ShopifyAppSecret", "SHOPIFY_APP_SECRET", &Config::ShopifyAppSecret, ""},
      {"ShopifyScopes", "SHOPIFY_SCOPES", &Config::ShopifyScopes, "read_orders"},
      {"ShopifyAPIVersion", "SHOPIFY_API_VERSION", &Config::ShopifyAPIVersion, "2026-01"},
      {"ShopifyWebhookCreateMaxRetries", "SHOPIFY_WEBHOOK_CREATE_MAX_RETRIES", &Config::ShopifyWebhookCreateMaxRetries,
       "2"},
      {"ShopifyWebhookCreateRetryBaseMS", "SHOPIFY_WEBHOOK_CREATE_RETRY_BASE_MS",
       &Config::ShopifyWebhookCreateRetryBaseMS, "200"},
      {"IntegrationsEncryptionKey", "INTEGRATIONS_ENCRYPTION_KEY", &Config::IntegrationsEncryptionKey, ""},
  };
  return table;
}

// A decimal integer within 32 bits: an optional sign and digits, nothing else. The failure
// shows the text quoted, with control characters escaped.
Result<int32_t> parseInt32(const std::string& s) {
  // The sign is stripped only for the syntax check, so "", "+", "-", " 1" and "1.5" all fail as
  // invalid syntax.
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail("parsing " + goQuote(s) + ": invalid syntax");
  }
  // from_chars takes a minus sign but no plus sign.
  const std::string_view number = s.front() == '-' ? std::string_view(s) : digits;
  int32_t v = 0;
  // Digits beyond 32 bits, e.g. "2147483648", fail from_chars with an out-of-range code, while
  // "-2147483648" parses.
  if (std::from_chars(number.data(), number.data() + number.size(), v).ec != std::errc()) {
    return fail("parsing " + goQuote(s) + ": value out of range");
  }
  return v;
}

// Counted after the newline and any trailing carriage return are removed.
constexpr size_t kMaxLine = 65535;
// Each read asks for this many bytes, appended after the unread tail of the buffer.
constexpr size_t kConfigReadChunk = 64 * 1024;

// Closes a file descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Applies one line of a dotenv file to `into`. Fails when the key or the value holds a NUL
// byte, which no environment variable can carry.
Result<void> applyLine(std::string_view line, const std::string& path, bool overrideSet, Settings::Map& into) {
  // Blank and comment lines are skipped after trimming, and a leading "export " is dropped, so
  // "export A=1" sets A.
  std::string_view t = trimSpace(line);
  if (t.empty() || t.front() == '#') return {};
  if (t.size() >= 7 && t.substr(0, 7) == "export ") t.remove_prefix(7);
  const size_t eq = t.find('=');
  // A line without "=" is ignored rather than reported.
  if (eq == std::string_view::npos) return {};
  const std::string_view key = trimSpace(t.substr(0, eq));
  // Keys with inner spaces or tabs are ignored without error.
  if (key.empty() || key.find(' ') != std::string_view::npos || key.find('\t') != std::string_view::npos) return {};
  // Quotes come off both ends independently of matching: "a'" becomes a, and an inline "# note"
  // stays part of the value.
  std::string_view value = trimSpace(t.substr(eq + 1));
  while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
  // A NUL anywhere in the trimmed key or value fails the whole file from this line on.
  if (key.find('\0') != std::string_view::npos) {
    return fail("setenv " + goQuote(key) + ": the key in " + path + " holds a NUL byte");
  }
  if (value.find('\0') != std::string_view::npos) {
    return fail("setenv " + goQuote(key) + ": the value in " + path + " holds a NUL byte");
  }
  // Within one file, a repeated key follows the same rule: in defaults mode the first non-blank
  // value sticks, in overrides mode the last one wins.
  const auto existing = into.find(key);
  // Defaults mode treats a whitespace-only existing value as unset: A=" " in the environment and
  // A=x in ".env" gives x.
  if (!overrideSet && existing != into.end() && !trimSpace(existing->second).empty()) return {};
  if (existing != into.end()) {
    existing->second = std::string(value);
  } else {
    into.emplace(std::string(key), std::string(value));
  }
  return {};
}

// Reads the file line by line into `into`: the lines before a failing one are applied, the
// later ones are not.
Result<void> applyLines(int fd, const std::string& path, bool overrideSet, Settings::Map& into) {
  std::string buf;
  size_t start = 0;  // of the line being read
  bool atEnd = false;
  while (!atEnd) {
    size_t nl;
    // Reads until a newline lies at or after start; consumed lines are erased before each read, so
    // the buffer stays near one line plus one chunk.
    while ((nl = buf.find('\n', start)) == std::string::npos) {
      // An unterminated tail longer than the limit plus room for a carriage return fails before
      // more is read.
      if (buf.size() - start > kMaxLine + 1) return fail("read " + path + ": line longer than 65535 bytes");
      buf.erase(0, start);
      start = 0;
      const size_t old = buf.size();
      buf.resize(old + kConfigReadChunk);
      const ssize_t n = ::read(fd, buf.data() + old, kConfigReadChunk);
      // An interrupted read gives back the reserved space and retries.
      if (n < 0 && errno == EINTR) {
        buf.resize(old);
        continue;
      }
      if (n < 0) return fail("read " + path + ": " + std::strerror(errno));
      buf.resize(old + static_cast<size_t>(n));
      // At end of file whatever tail remains is treated as the last line.
      if (n == 0) {
        atEnd = true;
        nl = buf.size();
        break;
      }
    }
    std::string_view line(buf.data() + start, nl - start);
    // Clamped so start never passes the buffer's end when the last line had no newline.
    start = std::min(nl + 1, buf.size());
    // An empty tail at end of file means the file was empty or ended with a newline: nothing more
    // to apply.
    if (atEnd && line.empty()) break;
    // CRLF lines lose the carriage return before the length check and before parsing.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) return fail("read " + path + ": line longer than 65535 bytes");
    // The first failing line returns at once; earlier lines have already changed `into`.
    TL_TRY_VOID(applyLine(line, path, overrideSet, into));
  }
  return {};
}

Result<void> applyDotenv(const std::string& path, bool overrideSet, Settings::Map& into) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; fstat then refuses anything
  // that is not a regular file before a byte is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is skipped; any other open error, such as a permission denial, fails the
    // load.
    if (errno == ENOENT) return {};
    return fail("open " + path + ": " + std::strerror(errno));
  }
  // Declared right after the successful open, so every return below, including a failing fstat,
  // closes the descriptor.
  const FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("open " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
  return applyLines(fd, path, overrideSet, into);
}

}  // namespace

// Fields fill in table order and integer failures are collected instead of stopping at the first,
// so one error lists every bad field.
Result<std::shared_ptr<Config>> Load(const Settings& settings) {
  auto cfg = std::make_shared<Config>();
  std::string errors;
  for (const auto& k : keys()) {
    std::string value = settings.value(k.env);
    // An empty setting counts as unset: PORT="" gives 8080.
    if (value.empty()) value = k.defaultValue;
    if (const auto* text = std::get_if<TextField>(&k.member)) {
      (*cfg).*(*text) = value;
      continue;
    }
    if (value.empty()) continue;  // no default: stays zero
    auto n = parseInt32(value);
    if (!n) {
      // With PORT=abc and DATABASE_PORT=99999999999 the text becomes " parse error on field
      // \"Port\" ...: invalid syntax; parse error on field \"DatabasePort\" ...: value out of
      // range;".
      errors.append(" parse error on field \"").append(k.field).append("\" of type \"int\": ");
      errors.append(n.error().text).append(";");
      continue;
    }
    (*cfg).*(std::get<IntField>(k.member)) = *n;
  }
  if (!errors.empty()) {
    // Drops the final ";"; every entry begins with a space, so "env:" is followed by exactly one.
    errors.pop_back();
    return fail("env:" + errors);
  }
  return cfg;
}

Result<void> applyDotenvDefaults(const std::string& path, Settings::Map& into) {
  return applyDotenv(path, false, into);
}
Result<void> applyDotenvOverrides(const std::string& path, Settings::Map& into) {
  return applyDotenv(path, true, into);
}

namespace {

// The secret values every run has loaded so far: a report of one run, or a tool result after
// it, is redacted of them too, as it was when the settings files were loaded into the process
// environment and stayed there. Each distinct value is kept once.
std::mutex secretsMu;
// A function-local static, created on first use; the functions here touch it only while holding
// secretsMu.
std::set<std::string>& rememberedSecrets() {
  static std::set<std::string> values;
  return values;
}

}  // namespace

void rememberSecrets(const Settings& s) {
  const std::lock_guard lock(secretsMu);
  for (const auto name : kSecretSettings) {
    // Only non-empty values are kept, and repeated loads of the same value add nothing to the set.
    if (auto v = s.get(name); v && !v->empty()) rememberedSecrets().emplace(*v);
  }
}

Result<std::shared_ptr<const Settings>> loadSettingsWithDotenv() {
  // A copy of the process environment; the files change only this map.
  Settings::Map values = Settings::process()->all();
  // Defaults first, then overrides, so ".env.local" beats both ".env" and the environment; an
  // error in ".env" means ".env.local" is never read.
  TL_TRY_VOID(applyDotenvDefaults(".env", values));
  TL_TRY_VOID(applyDotenvOverrides(".env.local", values));
  auto settings = std::make_shared<const Settings>(std::move(values));
  // Reached only after both files applied, so a failed load remembers nothing new.
  rememberSecrets(*settings);
  return settings;
}

Result<std::shared_ptr<Config>> loadConfigWithDotenv() {
  auto settings = loadSettingsWithDotenv();
  // Rewrapped because the two Result value types differ.
  if (!settings) return std::unexpected(settings.error());
  auto cfg = Load(**settings);
  if (!cfg) return cfg;
  (*cfg)->settings = std::move(*settings);
  struct stat st {};
  (*cfg)->dotenvFound = ::stat(".env", &st) == 0 || ::stat(".env.local", &st) == 0;
  std::error_code ec;
  (*cfg)->dotenvDir = std::filesystem::current_path(ec).string();
  return cfg;
}

// The process's own secret values are read fresh on each call, then the remembered ones are
// appended under the lock; values in both lists appear twice in the input to redact::Secrets.
redact::Secrets configuredSecrets() {
  std::vector<std::string> values;
  const auto process = Settings::process();
  for (const auto name : kSecretSettings) {
    if (auto v = process->get(name)) values.emplace_back(*v);
  }
  {
    const std::lock_guard lock(secretsMu);
    values.insert(values.end(), rememberedSecrets().begin(), rememberedSecrets().end());
  }
  return redact::Secrets(values);
}

}  // namespace tl::ops
