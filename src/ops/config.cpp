#include "ops/config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <variant>
#include <vector>

#include "base/text.h"
#include "build_constants.h"

namespace tl::ops {

namespace {

using IntField = int32_t Config::*;
using TextField = std::string Config::*;

struct Key {
  std::string_view field;
  std::string_view env;
  std::variant<IntField, TextField> member;
  std::string defaultValue;  // empty: no default
};

// The 44 keys in field order.
const std::vector<Key>& keys() {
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
      {"FromEmail", "FROM_EMAIL", &Config::FromEmail,
       "Tradeloom <hello@" + std::string(build::WebsiteHost) + ">"},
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

// A decimal integer within 32 bits: an optional sign and digits, nothing else.
Result<int32_t> parseInt32(const std::string& s) {
  const auto syntax = [&] { return fail("parsing \"" + s + "\": invalid syntax"); };
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size()) return syntax();
  int64_t v = 0;
  bool range = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return syntax();
    if (!range) {
      v = v * 10 + (s[i] - '0');
      if (v > int64_t{1} << 32) range = true;
    }
  }
  if (negative) v = -v;
  if (range || v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) {
    return fail("parsing \"" + s + "\": value out of range");
  }
  return static_cast<int32_t>(v);
}

constexpr size_t kMaxLine = 65535;

Result<void> applyDotenv(const std::string& path, bool overrideSet) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    if (errno == ENOENT) return {};
    return fail("open " + path + ": " + std::strerror(errno));
  }
  std::string line;
  int c;
  bool eof = false;
  while (!eof) {
    line.clear();
    while (true) {
      c = std::fgetc(f);
      if (c == EOF) {
        eof = true;
        break;
      }
      if (c == '\n') break;
      line.push_back(static_cast<char>(c));
      if (line.size() > kMaxLine + 1) break;
    }
    if (std::ferror(f)) {
      const std::string why = std::strerror(errno);
      std::fclose(f);
      return fail("read " + path + ": " + why);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLine) {
      std::fclose(f);
      return fail("read " + path + ": line longer than 65535 bytes");
    }
    if (eof && line.empty()) break;

    std::string_view t = trimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.size() >= 7 && t.substr(0, 7) == "export ") t.remove_prefix(7);
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(trimSpace(t.substr(0, eq)));
    if (key.empty() || key.find(' ') != std::string::npos || key.find('\t') != std::string::npos) continue;
    std::string_view value = trimSpace(t.substr(eq + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    if (!overrideSet) {
      const char* existing = std::getenv(key.c_str());
      if (existing != nullptr && !trimSpace(existing).empty()) continue;
    }
    if (::setenv(key.c_str(), std::string(value).c_str(), 1) != 0) {
      const std::string why = std::strerror(errno);
      std::fclose(f);
      return fail("setenv " + key + ": " + why);
    }
  }
  std::fclose(f);
  return {};
}

}  // namespace

Result<std::shared_ptr<Config>> Load() {
  auto cfg = std::make_shared<Config>();
  std::string errors;
  for (const auto& k : keys()) {
    const char* raw = std::getenv(std::string(k.env).c_str());
    std::string value = (raw != nullptr) ? raw : "";
    if (value.empty()) value = k.defaultValue;
    if (const auto* text = std::get_if<TextField>(&k.member)) {
      (*cfg).*(*text) = value;
      continue;
    }
    if (value.empty()) continue;  // no default: stays zero
    auto n = parseInt32(value);
    if (!n) {
      errors.append(" parse error on field \"").append(k.field).append("\" of type \"int\": ");
      errors.append(n.error().text).append(";");
      continue;
    }
    (*cfg).*(std::get<IntField>(k.member)) = *n;
  }
  if (!errors.empty()) {
    errors.pop_back();
    return fail("env:" + errors);
  }
  return cfg;
}

Result<void> applyDotenvDefaults(const std::string& path) { return applyDotenv(path, false); }
Result<void> applyDotenvOverrides(const std::string& path) { return applyDotenv(path, true); }

Result<std::shared_ptr<Config>> loadConfigWithDotenv() {
  TL_TRY_VOID(applyDotenvDefaults(".env"));
  TL_TRY_VOID(applyDotenvOverrides(".env.local"));
  return Load();
}

}  // namespace tl::ops
