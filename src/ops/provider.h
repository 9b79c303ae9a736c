// The voice provider's client: one call's current detail, read with a GET.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/settings.h"

namespace tl::ops {

struct vapiCallDetail {
  std::string id;
  std::string status;
  std::string started_at;
  std::string ended_at;
  std::string assistant_id;
  std::string phone_number_id;
  bool transcript_present = false;
};

// How a report fetches one call's detail (Deps::fetchCallDetail): fetchVAPICallDetail unless a
// test stands in.
using ProviderFetch =
    std::function<Result<vapiCallDetail>(const Context&, const Settings& settings, const std::string& providerCallId)>;

// GET <VAPI_BASE_URL or the default>/call/<id> with "Authorization: Bearer <VAPI_API_KEY>", both
// read from `settings` (the run's), which also give the request's proxy and CA settings.
// Fails with "VAPI_API_KEY is required" or the header check's text for a key with a line
// break or NUL byte (no request made in either case), the transport's text, or
// "provider readback request failed: <body or status line>" for a status outside 200..299,
// the body with every configured secret redacted, bounded to kProviderTextBytes and its
// non-printing characters escaped. Each text member of a detail is bounded the same way.
Result<vapiCallDetail> fetchVAPICallDetail(const Context& ctx, const Settings& settings,
                                           const std::string& providerCallId);

// The most of one text of a provider reply that a report carries (an error body, a status, an
// id): a longer one is cut at a character boundary and marked "… (<size> bytes)". Real
// answers hold a few hundred bytes at most; an 8 MB error body must not become an 8 MB
// report line.
inline constexpr size_t kProviderTextBytes = 512;

// The time limit of one provider request, so a stuck provider cannot hold the server.
inline constexpr std::chrono::milliseconds kProviderRequestTimeout{20000};

// The text form of a decoded value: strings as they are, booleans, numbers in shortest form
// (exponent notation below 1e-4 and from 1e6), "" for null, arrays and objects.
std::string asString(const json::Value& v);
// Presence: null absent; booleans and numbers present; strings when not blank; arrays and
// objects when not empty.
bool valuePresent(const json::Value& v);
std::string normalizeSalesCallStatus(std::string_view s);
std::string normalizeCallID(std::string_view s);

}  // namespace tl::ops
