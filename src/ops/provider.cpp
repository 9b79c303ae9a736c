#include "ops/provider.h"

#include <charconv>
#include <memory>

#include "base/http.h"
#include "base/http_pool.h"
#include "base/text.h"
#include "base/upstream.h"
#include "base/url.h"
#include "build_constants.h"
#include "ops/config.h"

namespace tl::ops {

namespace {

std::string trimmedSetting(const Settings& s, std::string_view name) {
  const auto v = s.get(name);
  return v ? std::string(trimSpace(*v)) : std::string();
}

// The provider client, shared by every readback of the process; operator runs of several
// sessions read back at once, each request with a client of its own from the pool.
http::Client& providerClient() {
  static const std::shared_ptr<http::Client> client =
      http::newPooledClient([] { return http::newClient(kProviderRequestTimeout); });
  return *client;
}

std::string member(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it == obj.end() ? "" : asString(*it);
}

// At most kProviderTextBytes of a provider's text.
std::string bounded(std::string_view s) { return clipText(s, kProviderTextBytes); }

bool present(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && valuePresent(*it);
}

}  // namespace

std::string asString(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (!v.is_number()) return "";
  const double d = v.get<double>();
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const std::string text(sci, r.ptr);
  // The exponent after "e", with its sign ("e+06", "e-05"); from_chars takes no plus sign.
  std::string_view exp = std::string_view(text).substr(text.find('e') + 1);
  if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
  if (exponent < -4 || exponent >= 6) return text;  // for example 1e+06, 1.5e-05
  char fixed[400];
  r = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed);
  return std::string(fixed, r.ptr);
}

bool valuePresent(const json::Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean() || v.is_number()) return true;
  if (v.is_string()) return !trimSpace(v.get_ref<const std::string&>()).empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

std::string normalizeSalesCallStatus(std::string_view s) { return asciiLower(trimSpace(s)); }
std::string normalizeCallID(std::string_view s) { return std::string(trimSpace(s)); }

Result<vapiCallDetail> fetchVAPICallDetail(const Context& ctx, const Settings& settings,
                                           const std::string& providerCallId) {
  const std::string key = trimmedSetting(settings, "VAPI_API_KEY");
  if (key.empty()) return fail("VAPI_API_KEY is required");
  std::string base = trimmedSetting(settings, "VAPI_BASE_URL");
  if (base.empty()) base = std::string(build::DefaultVAPIBaseURL);
  base = std::string(trimRight(base, '/'));
  const std::string id = normalizeCallID(providerCallId);

  http::Request req;
  req.method = "GET";
  req.url = base + "/call/" + url::pathEscape(id);
  if (auto c = http::checkURL(req.url); !c) return std::unexpected(c.error());
  req.headers = {{"Authorization", "Bearer " + key}};
  req.settings = std::make_shared<const Settings>(settings);
  if (auto c = http::checkHeaders(req.headers); !c) return std::unexpected(c.error());
  auto resp = providerClient().send(ctx, req);
  if (!resp || resp->readError || resp->status >= 500) upstream::noteFailure(upstream::Kind::kProvider);
  if (!resp) return std::unexpected(resp.error());
  if (resp->readError) return std::unexpected(*resp->readError);

  json::Value body = json::Value::object();
  if (!resp->body.empty()) {
    auto decoded = json::parse(resp->body);
    if (decoded && decoded->is_object()) body = std::move(*decoded);
  }
  if (resp->status < 200 || resp->status > 299) {
    std::string_view detail = trimSpace(resp->body);
    if (detail.empty()) detail = trimSpace(resp->statusLine);
    // A peer may echo what it was sent (the key) and send any amount of anything: the secrets
    // go first, so that the cut cannot leave part of one, then the text is bounded and kept
    // on one line.
    return fail("provider readback request failed: " + escapeNonPrinting(bounded(configuredSecrets().text(detail))));
  }
  vapiCallDetail d;
  d.id = bounded(trimSpace(member(body, "id")));
  d.status = bounded(normalizeSalesCallStatus(member(body, "status")));
  d.started_at = bounded(trimSpace(member(body, "startedAt")));
  d.ended_at = bounded(trimSpace(member(body, "endedAt")));
  d.assistant_id = bounded(trimSpace(member(body, "assistantId")));
  d.phone_number_id = bounded(trimSpace(member(body, "phoneNumberId")));
  d.transcript_present = present(body, "transcript") || present(body, "messages") || present(body, "transcriptText");
  if (d.id.empty()) d.id = id;
  if (d.status.empty()) d.status = d.ended_at.empty() ? "started" : "ended";
  return d;
}

}  // namespace tl::ops
