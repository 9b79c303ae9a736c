// The service configuration: 44 environment keys with their defaults, read from a run's
// settings: the process environment completed by ".env" (fills unset variables) and
// ".env.local" (always wins). Nothing is written to the process environment.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/redact.h"
#include "base/settings.h"

namespace tl::ops {

struct Config {
  int32_t Port = 0;
  std::string Environment;
  std::string Version;
  std::string DatabaseHost;
  int32_t DatabasePort = 0;
  std::string DatabaseName;
  std::string DatabaseUser;
  std::string DatabasePassword;
  std::string DatabaseSSLMode;
  int32_t DatabasePoolMaxConns = 0;
  int32_t DatabasePoolMinConns = 0;
  int32_t DatabasePoolMaxConnLifetimeMinutes = 0;
  int32_t DatabasePoolMaxConnIdleTimeMinutes = 0;
  std::string PubSubProject;
  std::string EventsTopic;
  std::string WebhooksTopic;
  std::string APIKeyPrefix;
  std::string CheckoutLinkSigningSecret;
  int32_t CheckoutTokenTTLMinutes = 0;
  int32_t CheckoutTokenMaxTTLMin = 0;
  int32_t CheckoutTokenRateLimitMin = 0;
  int32_t WebhookDeliveryMaxAttempts = 0;
  int32_t WebhookDeliveryRetryPollSec = 0;
  int32_t WebhookDeliveryRetryBatch = 0;
  int32_t WebhookDeliveryRetryBaseSec = 0;
  std::string StripeSecretKey;
  std::string StripeWebhookSecret;
  std::string StripePublishableKey;
  std::string GA4MeasurementID;
  std::string GA4APISecret;
  std::string ResendAPIKey;
  std::string FromEmail;
  std::string PublicBaseURL;
  std::string WebsiteBaseURL;
  std::string GoogleClientID;
  std::string AppleServiceID;
  std::string AppleRedirectURL;
  std::string ShopifyAppKey;
  std::string ShopifyAppSecret;
  std::string ShopifyScopes;
  std::string ShopifyAPIVersion;
  int32_t ShopifyWebhookCreateMaxRetries = 0;
  int32_t ShopifyWebhookCreateRetryBaseMS = 0;
  std::string IntegrationsEncryptionKey;

  // The settings the record was read from, for what a run reads beyond the 44 keys (the voice
  // provider's key and URL, libpq's PG* defaults, proxies); none: the process's own.
  std::shared_ptr<const Settings> settings;
  // Whether a ".env" or ".env.local" was found in `dotenvDir`, the working directory of the run
  // that loaded the record (none loaded: found, as there was nothing to look for).
  bool dotenvFound = true;
  std::string dotenvDir;
};

// Reads the record from `settings`: unset or empty keys take their defaults,
// texts are verbatim, integers must fit 32 bits. Fails with "env: parse error on field
// \"%s\" of type \"int\": parsing %q: invalid syntax" (or "value out of range") for
// each failed field, joined by "; ".
Result<std::shared_ptr<Config>> Load(const Settings& settings);

// Applies one dotenv file to `into`, in time linear in the file. A missing file is no error. Defaults skip variables that already hold
// something other than white space; overrides always set. Fails with "open %s: ..." (also
// "open %s: not a regular file" for a FIFO, a device or a directory, found without reading
// or waiting), "read %s: line longer than 65535 bytes", "read %s: ...", or
// "setenv %q: the key in %s holds a NUL byte" (or "the value"), the key quoted with its
// control characters escaped. The lines before a failing one stay applied.
Result<void> applyDotenvDefaults(const std::string& path, Settings::Map& into);
Result<void> applyDotenvOverrides(const std::string& path, Settings::Map& into);

// The process's settings with ".env" as defaults and ".env.local" as overrides (from the
// working directory); the first error ends it. The secrets they hold are remembered for
// configuredSecrets.
Result<std::shared_ptr<const Settings>> loadSettingsWithDotenv();
// Remembers the secret values `settings` hold, for configuredSecrets: what one run loaded is
// kept out of every later output of the process too. loadSettingsWithDotenv does this for
// every run.
void rememberSecrets(const Settings& settings);
// loadSettingsWithDotenv, then Load; the record keeps the settings.
Result<std::shared_ptr<Config>> loadConfigWithDotenv();

// The settings whose values no output of either program may carry, whatever a peer sends back,
// and which no child process is given: the voice provider key, the database password and the
// commerce API key.
inline constexpr std::string_view kSecretSettings[] = {"VAPI_API_KEY", "DATABASE_PASSWORD", "TRADELOOM_API_KEY"};
// Their values in the process environment and in every run's settings loaded so far, for the
// one redaction every report, note and error passes through on its way out: Run's writers and
// the tool results of the server.
redact::Secrets configuredSecrets();

}  // namespace tl::ops
