/*
 * Serves a small demo shop from in-memory state: a fixed catalogue of products and SKUs, two
 * seeded orders, API keys, checkout tokens and checkout sessions, with each operation returning a
 * Reply of an HTTP status and a JSON body. Read operations share parseLimit and the JSON builders
 * near the end, and every failure is reported through errorReply. Checkout runs in a set order:
 * createSession checks items and stock, updateSession attaches a buyer email and a fulfillment
 * type, createPaymentIntent prices the session, and completeSession re-checks stock, subtracts it
 * from skus_ and appends an order to orders_. Stock is only checked, never held back, until
 * completion.
 */
#include "commerce_store.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <unordered_map>

namespace tl::demo {

namespace {

// Page size used when no limit is given, and the cap that a larger limit is cut down to.
constexpr size_t kDefaultLimit = 20;
constexpr size_t kMaxLimit = 100;
// Issued sandbox keys are remembered for the life of the process; the oldest are forgotten
// past this many so that unauthenticated requests cannot grow memory without bound.
constexpr size_t kMaxSandboxKeys = 1024;
// Live (unexpired, unused) checkout tokens allowed at once, for the same reason.
constexpr size_t kMaxLiveTokens = 10000;
// Checkout token lifetime when ttl_minutes is absent, and the longest lifetime a request may ask
// for.
constexpr int64_t kDefaultTokenTtlMinutes = 15;
constexpr int64_t kMaxTokenTtlMinutes = 60;
// Each line's quantity must be from 1 to kMaxQuantity, and a session holds 1 to kMaxLineItems
// lines.
constexpr int64_t kMaxQuantity = 99;
constexpr size_t kMaxLineItems = 50;
// Flat shipping charge; pickup is free.
constexpr int64_t kShippingCents = 599;
// The only currency createSession accepts, and the one stamped on every price and total.
constexpr std::string_view kCurrency = "USD";

// Folds byte by byte; the cast to unsigned char keeps tolower defined for bytes above 0x7f.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The caller must already have lowercased the needle; only the haystack is folded here.
bool containsFolded(std::string_view haystack, const std::string& foldedNeedle) {
  return lower(haystack).find(foldedNeedle) != std::string::npos;
}

// Returns an empty string when the input is empty or all white space.
std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// An empty body counts as {}; anything else must be one JSON object.
std::optional<Json> parseObject(std::string_view body) {
  if (trim(body).empty()) return Json::object();
  // Parsing with exceptions off turns malformed text into a discarded value instead of a throw; a
  // valid array or string is still refused by the is_object check.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Shared 400 reply for any body that parseObject rejects.
Reply badBody() { return errorReply(400, "invalid_json", "request body must be a JSON object"); }

// Deliberately loose: one "@", something before it, a dot somewhere after it, no white space.
bool plausibleEmail(const std::string& s) {
  const auto at = s.find('@');
  if (at == 0 || at == std::string::npos || s.find('@', at + 1) != std::string::npos) return false;
  if (s.find('.', at) == std::string::npos || s.back() == '.') return false;
  return std::none_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) || c < 0x20; });
}

// Values of 0 or less are out_of_stock, 1 to 5 are low_stock and anything above 5 is in_stock, so
// the seeded oatmeal throw (3) is low_stock and the white pour-over set (0) is out_of_stock.
std::string inventoryStatus(int64_t available) {
  if (available <= 0) return "out_of_stock";
  if (available <= 5) return "low_stock";
  return "in_stock";
}

}  // namespace

// Every failure in this file goes through here, so clients always see one error member holding a
// code and a message.
Reply errorReply(int status, std::string_view code, std::string_view message) {
  Json err = Json::object();
  err["code"] = code;
  err["message"] = message;
  return Reply{status, Json{{"error", std::move(err)}}};
}

// Formats in UTC to whole seconds with a trailing Z; gmtime_r is the reentrant POSIX form of
// gmtime, and any sub-second part is lost by to_time_t.
std::string rfc3339(Store::Clock::time_point t) {
  const std::time_t secs = Store::Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Accepts only plain decimal digits: absent gives 20, "250" gives 100 and "007" gives 7, while "",
// "0", "-5" and "1.5" give a 400 invalid_limit. The limit is 0 whenever an error is set, so
// callers must return the error before using it.
LimitOrError parseLimit(const std::optional<std::string>& text) {
  if (!text) return {kDefaultLimit, std::nullopt};
  const std::string& s = *text;
  const bool digits = !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
  uint64_t v = 0;
  if (digits) {
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) v = kMaxLimit;  // all digits, just huge: cap it
  }
  if (!digits || v == 0) {
    return {0, errorReply(400, "invalid_limit", "limit must be a positive integer")};
  }
  // Values from 1 to 100 pass through unchanged, and anything larger is clamped to kMaxLimit.
  return {std::min<size_t>(v, kMaxLimit), std::nullopt};
}

// fullKey_ is the one key that grants full access; the catalogue and orders below are seeded again
// on every construction.
Store::Store(std::string fullKey) : fullKey_(std::move(fullKey)) {
  // The catalogue of the demo tenant. Ids are fixed so that documentation and
  // bookmarks stay valid from run to run.
  skus_ = {
      {"5d1c7a52-3f0e-4b8a-9c61-2e7f4a9b0c11", "THROW-WOOL-CHR", "Handwoven Wool Throw, Charcoal", 12900, 14},
      {"8a4e2b19-6c3d-4f75-b0a2-91d8e6c4f722", "THROW-WOOL-OAT", "Handwoven Wool Throw, Oatmeal", 12900, 3},
      {"c3b9f1e4-7a28-4d06-8e5b-4f0a2c6d9e33", "NAPKIN-LIN-4", "Linen Napkins, set of 4", 3400, 40},
      {"e7d2a8c1-4b59-4a3e-9f17-6c8b0d2e5f44", "POUR-STONE-WHT", "Stoneware Pour-Over Set, White", 5800, 0},
      {"1f6e3d9a-2c74-4e8b-a5d0-7b9c1e3f6a55", "POUR-STONE-BLK", "Stoneware Pour-Over Set, Black", 5800, 7},
      {"9b0a4c7e-5d13-4f2a-8c69-3e1d7f0b2a66", "TOTE-CANVAS-NAT", "Canvas Market Tote, Natural", 2400, 120},
  };
  // Each product lists SKU ids that must exist in skus_, because listProducts and productJson
  // dereference the result of findSku without a check.
  products_ = {
      {"0a7f3c21-9e4d-4b6a-8f15-d2c3b4a5e601",
       "Handwoven Wool Throw",
       "A heavy throw woven from undyed highland wool, 130 x 180 cm.",
       {"5d1c7a52-3f0e-4b8a-9c61-2e7f4a9b0c11", "8a4e2b19-6c3d-4f75-b0a2-91d8e6c4f722"}},
      {"3c8d1e5f-7a2b-4c9d-a0e3-f4b5c6d7e802",
       "Linen Napkins",
       "Stonewashed linen napkins, 45 x 45 cm, sold as a set of four.",
       {"c3b9f1e4-7a28-4d06-8e5b-4f0a2c6d9e33"}},
      {"6e2f4a8b-1c3d-4e5f-b6a7-c8d9e0f1a903",
       "Stoneware Pour-Over Set",
       "A glazed stoneware dripper and a 600 ml carafe for slow coffee.",
       {"e7d2a8c1-4b59-4a3e-9f17-6c8b0d2e5f44", "1f6e3d9a-2c74-4e8b-a5d0-7b9c1e3f6a55"}},
      {"b1d4e7a0-3f6c-4a9e-8b2d-5c0f3e6a9d04",
       "Canvas Market Tote",
       "A 16 oz cotton canvas tote with leather handles.",
       {"9b0a4c7e-5d13-4f2a-8c69-3e1d7f0b2a66"}},
  };

  // Two orders placed before the demo started: one fulfilled after a webhook retry, one paid.
  Order first{
      .id = "4f9a2d6e-8b1c-4e3f-a7d5-0c2b9e8f1a71",
      .number = "TL-1001",
      .status = "fulfilled",
      .lines = {{"5d1c7a52-3f0e-4b8a-9c61-2e7f4a9b0c11", 1, 12900}, {"c3b9f1e4-7a28-4d06-8e5b-4f0a2c6d9e33", 2, 3400}},
      .subtotal = 19700,
      .shipping = kShippingCents,
      .buyerEmail = "ada@example.com",
      .createdAt = "2025-11-03T15:04:05Z",
      .checkoutSessionId = {},
      .history = {{std::nullopt, "created", "2025-11-03T15:04:05Z"},
                  {"created", "paid", "2025-11-03T15:04:09Z"},
                  {"paid", "fulfilled", "2025-11-04T10:30:00Z"}},
      .deliveries = {{"order.created", 1, 503, "2025-11-03T15:04:06Z"},
                     {"order.created", 2, 200, "2025-11-03T15:05:06Z"},
                     {"order.paid", 1, 200, "2025-11-03T15:04:10Z"},
                     {"order.fulfilled", 1, 200, "2025-11-04T10:30:01Z"}},
  };
  // The seeded totals agree with their lines: the first order is 12900 + 2 × 3400 = 19700 plus 599
  // shipping, and this one is 3 × 2400 = 7200 with no shipping.
  Order second{
      .id = "a2c8e4f6-0b3d-4a5c-9e7f-1d2b3c4a5e82",
      .number = "TL-1002",
      .status = "paid",
      .lines = {{"9b0a4c7e-5d13-4f2a-8c69-3e1d7f0b2a66", 3, 2400}},
      .subtotal = 7200,
      .shipping = 0,
      .buyerEmail = "grace@example.com",
      .createdAt = "2025-11-05T09:12:44Z",
      .checkoutSessionId = {},
      .history = {{std::nullopt, "created", "2025-11-05T09:12:44Z"}, {"created", "paid", "2025-11-05T09:12:47Z"}},
      .deliveries = {{"order.created", 1, 200, "2025-11-05T09:12:45Z"}, {"order.paid", 1, 200, "2025-11-05T09:12:48Z"}},
  };
  // orders_ is kept oldest first; completeSession appends to it and listOrders walks it backwards.
  orders_ = {std::move(first), std::move(second)};
}

// ---- keys and tokens ----

Reply Store::issueSandboxKey() {
  // The key is the prefix plus 24 random hex digits from rng_; the call needs no key of its own,
  // which is why the cap below exists.
  std::string key = "tl_sandbox_" + randomHex(24);
  sandboxKeys_.push_back(key);
  // When the 1025th key is issued, the oldest is dropped and stops granting read access in
  // access().
  if (sandboxKeys_.size() > kMaxSandboxKeys) sandboxKeys_.pop_front();
  Json body = Json::object();
  body["api_key"] = key;
  body["mode"] = "read_only";
  return Reply{200, std::move(body)};
}

// Checks run in order: an empty key is refused first, then the full key is compared, then a linear
// search of the remembered sandbox keys grants read-only access.
Access Store::access(std::string_view apiKey) const {
  if (apiKey.empty()) return Access::kNone;
  if (apiKey == fullKey_) return Access::kFull;
  if (std::find(sandboxKeys_.begin(), sandboxKeys_.end(), apiKey) != sandboxKeys_.end()) return Access::kReadOnly;
  return Access::kNone;
}

Reply Store::issueCheckoutToken(std::string_view body) {
  auto req = parseObject(body);
  if (!req) return badBody();
  int64_t ttl = kDefaultTokenTtlMinutes;
  if (req->contains("ttl_minutes")) {
    const Json& v = (*req)["ttl_minutes"];
    // ttl_minutes must be a JSON integer from 1 to 60; 1.5, "15" and 0 are all refused with
    // invalid_ttl.
    if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > kMaxTokenTtlMinutes) {
      return errorReply(400, "invalid_ttl", "ttl_minutes must be an integer from 1 to 60");
    }
    ttl = v.get<int64_t>();
  }
  const auto t = Clock::now();
  // Expired tokens are purged first so that only live ones count toward the cap; an expiry exactly
  // equal to now counts as expired, which matches redeemCheckoutToken.
  std::erase_if(tokens_, [&](const auto& kv) { return kv.second <= t; });
  if (tokens_.size() >= kMaxLiveTokens) {
    return errorReply(429, "too_many_tokens", "too many unused checkout tokens; use or let some expire first");
  }
  // With no ttl_minutes, a token issued now expires 15 minutes later, and expires_at shows that
  // instant in UTC.
  const auto expires = t + std::chrono::minutes(ttl);
  std::string token = "ct_" + randomHex(32);
  tokens_.emplace(token, expires);
  Json out = Json::object();
  out["token"] = token;
  out["expires_at"] = rfc3339(expires);
  out["single_use"] = true;
  return Reply{201, std::move(out)};
}

// Returns true only for a known token whose expiry is still in the future.
bool Store::redeemCheckoutToken(std::string_view token) {
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  const bool live = it->second > Clock::now();
  // The token is erased whether it is live or expired, so a second redemption of the same token
  // always fails.
  tokens_.erase(it);
  return live;
}

// ---- reads ----

Reply Store::listProducts(const std::optional<std::string>& query, const std::optional<std::string>& limit) const {
  const auto lim = parseLimit(limit);
  if (lim.error) return *lim.error;
  // The query is trimmed and lowercased once, and an absent or blank query matches every product.
  const std::string needle = lower(trim(query.value_or("")));
  Json items = Json::array();
  for (const auto& p : products_) {
    // A product matches on its own name or description, or on the code or title of any of its
    // SKUs, all case-insensitively; for example, "oat" matches the wool throw through its oatmeal
    // SKU.
    bool hit = needle.empty() || containsFolded(p.name, needle) || containsFolded(p.description, needle);
    for (const auto& id : p.skuIds) {
      const Sku* s = findSku(id);
      hit = hit || containsFolded(s->code, needle) || containsFolded(s->title, needle);
    }
    if (!hit) continue;
    // The check comes before the push, so at most lim.limit products are returned, and count is
    // the number returned rather than the number that matched.
    if (items.size() == lim.limit) break;
    items.push_back(productJson(p));
  }
  Json out = Json::object();
  out["count"] = items.size();
  out["products"] = std::move(items);
  return Reply{200, std::move(out)};
}

// Ids are compared exactly, so a different case or surrounding space misses.
Reply Store::product(std::string_view id) const {
  for (const auto& p : products_) {
    if (p.id == id) return Reply{200, productJson(p)};
  }
  return errorReply(404, "not_found", "product not found");
}

Reply Store::listPrices(const std::optional<std::string>& sku, const std::optional<std::string>& limit) const {
  const auto lim = parseLimit(limit);
  if (lim.error) return *lim.error;
  Json items = Json::array();
  for (const auto& p : products_) {
    for (const auto& id : p.skuIds) {
      const Sku* s = findSku(id);
      // A non-empty sku filter is resolved by id or code and rows for other SKUs are skipped; a
      // filter that names no SKU skips them all, giving count 0.
      if (sku && !sku->empty() && findSkuByIdOrCode(*sku) != s) continue;
      // Rows come in product order, then SKU order within each product; once the limit is reached,
      // every later SKU breaks out at once, so the array never grows past it.
      if (items.size() == lim.limit) break;
      Json row = Json::object();
      row["sku_id"] = s->id;
      row["sku"] = s->code;
      row["product_id"] = p.id;
      row["currency"] = kCurrency;
      row["unit_price_cents"] = s->unitPrice;
      items.push_back(std::move(row));
    }
  }
  Json out = Json::object();
  out["count"] = items.size();
  out["prices"] = std::move(items);
  return Reply{200, std::move(out)};
}

Reply Store::listInventory(const std::optional<std::string>& sku, const std::optional<std::string>& limit) const {
  const auto lim = parseLimit(limit);
  if (lim.error) return *lim.error;
  Json items = Json::array();
  // Walks skus_ in catalogue order rather than product order and reports the current available
  // count, which completeSession lowers.
  for (const auto& s : skus_) {
    if (sku && !sku->empty() && findSkuByIdOrCode(*sku) != &s) continue;
    if (items.size() == lim.limit) break;
    Json row = Json::object();
    row["sku_id"] = s.id;
    row["sku"] = s.code;
    row["available"] = s.available;
    row["status"] = inventoryStatus(s.available);
    items.push_back(std::move(row));
  }
  Json out = Json::object();
  out["count"] = items.size();
  out["inventory"] = std::move(items);
  return Reply{200, std::move(out)};
}

Reply Store::listOrders(const std::optional<std::string>& limit) const {
  const auto lim = parseLimit(limit);
  if (lim.error) return *lim.error;
  Json items = Json::array();
  // Walking from the back lists the newest orders first, so with no completions the result is
  // TL-1002 and then TL-1001.
  for (auto it = orders_.rbegin(); it != orders_.rend() && items.size() < lim.limit; ++it) {
    items.push_back(orderSummaryJson(*it));
  }
  Json out = Json::object();
  out["count"] = items.size();
  out["orders"] = std::move(items);
  return Reply{200, std::move(out)};
}

Reply Store::orderTrace(std::string_view idOrNumber) const {
  const Order* o = findOrder(idOrNumber);
  if (o == nullptr) return errorReply(404, "not_found", "order not found");
  Json changes = Json::array();
  for (const auto& c : o->history) {
    Json row = Json::object();
    // The first status change has no from state, so it is written as JSON null.
    row["from"] = c.from ? Json(*c.from) : Json(nullptr);
    row["to"] = c.to;
    row["at"] = c.at;
    changes.push_back(std::move(row));
  }
  Json deliveries = Json::array();
  for (const auto& d : o->deliveries) {
    Json row = Json::object();
    row["event"] = d.event;
    row["attempt"] = d.attempt;
    row["response_status"] = d.responseStatus;
    // Only a 2xx response counts as delivered: TL-1001's first order.created attempt got 503 and
    // shows failed, and its second attempt shows delivered.
    row["outcome"] = d.responseStatus >= 200 && d.responseStatus < 300 ? "delivered" : "failed";
    row["at"] = d.at;
    deliveries.push_back(std::move(row));
  }
  Json out = Json::object();
  out["order"] = orderSummaryJson(*o);
  // The seeded orders have no session id and show null here.
  out["checkout_session_id"] = o->checkoutSessionId.empty() ? Json(nullptr) : Json(o->checkoutSessionId);
  out["status_changes"] = std::move(changes);
  out["webhook_deliveries"] = std::move(deliveries);
  // Delivery attempts are shown; what was delivered is not.
  out["webhook_payloads_included"] = false;
  return Reply{200, std::move(out)};
}

// ---- checkout ----

Reply Store::createSession(std::string_view body) {
  auto req = parseObject(body);
  if (!req) return badBody();
  // A missing currency is read as a null Json, which fails is_string just as a wrong type does.
  const Json& currency = req->contains("currency") ? (*req)["currency"] : Json();
  if (!currency.is_string() || currency.get<std::string>().empty()) {
    return errorReply(400, "invalid_currency", "currency is required, e.g. USD");
  }
  if (currency.get<std::string>() != kCurrency) {
    return errorReply(400, "unsupported_currency", "this store sells in USD only");
  }
  const Json& items = req->contains("line_items") ? (*req)["line_items"] : Json();
  // An empty array, 51 entries and a non-array are all refused with the same code.
  if (!items.is_array() || items.empty() || items.size() > kMaxLineItems) {
    return errorReply(400, "invalid_line_items", "line_items must be an array of 1 to 50 entries");
  }
  std::vector<Line> lines;
  for (size_t i = 0; i < items.size(); ++i) {
    // Error messages carry the entry's path, for example "line_items[2].item.id is required" for
    // the third entry.
    const std::string where = "line_items[" + std::to_string(i) + "]";
    const Json& li = items[i];
    if (!li.is_object() || !li.contains("item") || !li["item"].is_object() || !li["item"].contains("id") ||
        !li["item"]["id"].is_string()) {
      return errorReply(400, "invalid_line_items", where + ".item.id is required");
    }
    // The SKU is looked up by exact id only, unlike the sku filters of the read operations, and
    // before the quantity check, so an unknown id is reported first.
    const Sku* s = findSku(li["item"]["id"].get<std::string>());
    if (s == nullptr) return errorReply(400, "unknown_item", where + ".item.id is not a SKU of this catalogue");
    if (!li.contains("quantity") || !li["quantity"].is_number_integer() || li["quantity"].get<int64_t>() < 1 ||
        li["quantity"].get<int64_t>() > kMaxQuantity) {
      return errorReply(400, "invalid_quantity", where + ".quantity must be an integer from 1 to 99");
    }
    // The unit price is copied into the line now; the same SKU may appear on several lines, and
    // stockProblem adds those lines together.
    lines.push_back({s->id, li["quantity"].get<int64_t>(), s->unitPrice});
  }
  // Stock is only checked here; completeSession checks it again before subtracting.
  if (auto problem = stockProblem(lines)) return *problem;

  Session s;
  // The session id is "cs_" plus 24 random hex digits, and it is the key of sessions_.
  s.id = "cs_" + randomHex(24);
  s.currency = kCurrency;
  s.lines = std::move(lines);
  s.createdAt = s.updatedAt = now();
  auto [it, inserted] = sessions_.emplace(s.id, std::move(s));
  (void)inserted;
  return Reply{201, sessionJson(it->second)};
}

Reply Store::updateSession(std::string_view id, std::string_view body) {
  Session* s = findSession(id);
  if (s == nullptr) return errorReply(404, "not_found", "checkout session not found");
  // A session that already has an order is frozen, and every later update gets 409.
  if (!s->orderId.empty()) return errorReply(409, "session_completed", "checkout session is already completed");
  auto req = parseObject(body);
  if (!req) return badBody();
  // At least one of buyer or fulfillment must be present; any other keys are ignored.
  if (!req->contains("buyer") && !req->contains("fulfillment")) {
    return errorReply(400, "nothing_to_update", "give buyer and/or fulfillment");
  }

  // Validate everything before changing anything.
  Json buyer = s->buyer;
  if (req->contains("buyer")) {
    const Json& b = (*req)["buyer"];
    if (!b.is_object()) return errorReply(400, "invalid_buyer", "buyer must be an object");
    // A buyer that is given replaces the old one whole, so sending only a name drops an email set
    // earlier, and createPaymentIntent will then refuse the session.
    buyer = Json::object();
    if (b.contains("email")) {
      if (!b["email"].is_string() || !plausibleEmail(b["email"].get<std::string>())) {
        return errorReply(400, "invalid_buyer", "buyer.email must be an email address");
      }
      buyer["email"] = b["email"];
    }
    if (b.contains("name")) {
      if (!b["name"].is_string()) return errorReply(400, "invalid_buyer", "buyer.name must be a string");
      buyer["name"] = b["name"];
    }
  }
  Json fulfillment = s->fulfillment;
  if (req->contains("fulfillment")) {
    const Json& f = (*req)["fulfillment"];
    if (!f.is_object() || !f.contains("type") || !f["type"].is_string() ||
        (f["type"] != "shipping" && f["type"] != "pickup")) {
      return errorReply(400, "invalid_fulfillment", "fulfillment.type must be \"shipping\" or \"pickup\"");
    }
    // Fulfillment is also replaced whole; the address is copied as given, and only its being an
    // object is checked.
    fulfillment = Json::object();
    fulfillment["type"] = f["type"];
    if (f.contains("address")) {
      if (!f["address"].is_object())
        return errorReply(400, "invalid_fulfillment", "fulfillment.address must be an object");
      fulfillment["address"] = f["address"];
    }
  }

  // The total is taken before the new fulfillment is stored, and lines never change here, so only
  // shipping can move it: switching from pickup to shipping adds 599 and drops the intent, while a
  // buyer-only change keeps the intent.
  const int64_t before = subtotalOf(s->lines) + shippingOf(s->fulfillment);
  s->buyer = std::move(buyer);
  s->fulfillment = std::move(fulfillment);
  // A payment intent is for an amount; when the amount moves, the intent no longer fits.
  if (!s->paymentIntentId.empty() && subtotalOf(s->lines) + shippingOf(s->fulfillment) != before) {
    s->paymentIntentId.clear();
    s->clientSecret.clear();
    s->paymentIntentAmount = 0;
  }
  s->updatedAt = now();
  return Reply{200, sessionJson(*s)};
}

Reply Store::createPaymentIntent(std::string_view id, std::string_view body) {
  Session* s = findSession(id);
  if (s == nullptr) return errorReply(404, "not_found", "checkout session not found");
  if (!s->orderId.empty()) return errorReply(409, "session_completed", "checkout session is already completed");
  // The body must parse as an object, but nothing in it is read.
  if (!parseObject(body)) return badBody();
  // A buyer email and a fulfillment choice are both required, and only updateSession sets them.
  if (!s->buyer.is_object() || !s->buyer.contains("email")) {
    return errorReply(409, "buyer_required", "attach a buyer email to the session before creating a payment intent");
  }
  if (!s->fulfillment.is_object()) {
    return errorReply(409, "fulfillment_required", "choose shipping or pickup before creating a payment intent");
  }
  const int64_t amount = subtotalOf(s->lines) + shippingOf(s->fulfillment);
  int status = 200;
  // An existing intent is reused while the amount still matches and answers 200; a new or repriced
  // intent answers 201. Calling twice with no change in between returns the same id and secret.
  if (s->paymentIntentId.empty() || s->paymentIntentAmount != amount) {
    s->paymentIntentId = "pi_demo_" + randomHex(24);
    // The client secret embeds the intent id and adds 12 more random hex digits.
    s->clientSecret = s->paymentIntentId + "_secret_demo" + randomHex(12);
    s->paymentIntentAmount = amount;
    s->updatedAt = now();
    status = 201;
  }
  Json out = Json::object();
  out["session_id"] = s->id;
  out["payment_intent_id"] = s->paymentIntentId;
  out["client_secret"] = s->clientSecret;
  out["amount_cents"] = amount;
  out["currency"] = s->currency;
  out["status"] = "requires_confirmation";
  out["livemode"] = false;
  return Reply{status, std::move(out)};
}

Reply Store::completeSession(std::string_view id, std::string_view body) {
  Session* s = findSession(id);
  if (s == nullptr) return errorReply(404, "not_found", "checkout session not found");
  // Idempotent per session: once completed, every completion answers with the same order.
  if (!s->orderId.empty()) return Reply{200, s->completion};

  // payment_data is checked in order: it must be an object, handler_id must be the string "card",
  // and payment_intent_id must be a string equal to the session's existing intent. The first
  // failure is returned.
  auto req = parseObject(body);
  if (!req) return badBody();
  const Json& pd = req->contains("payment_data") ? (*req)["payment_data"] : Json();
  if (!pd.is_object()) return errorReply(400, "invalid_payment_data", "payment_data is required");
  if (!pd.contains("handler_id") || !pd["handler_id"].is_string()) {
    return errorReply(400, "invalid_payment_data", "payment_data.handler_id is required");
  }
  if (pd["handler_id"] != "card") {
    return errorReply(400, "unsupported_handler", "payment_data.handler_id must be \"card\"");
  }
  if (!pd.contains("payment_intent_id") || !pd["payment_intent_id"].is_string()) {
    return errorReply(400, "invalid_payment_data", "payment_data.payment_intent_id is required");
  }
  if (s->paymentIntentId.empty()) {
    return errorReply(409, "payment_intent_required", "create a payment intent for this session first");
  }
  if (pd["payment_intent_id"] != s->paymentIntentId) {
    return errorReply(409, "payment_intent_mismatch", "payment_intent_id does not belong to this session");
  }
  // Stock is checked again because another session may have completed and used up the same SKUs
  // since this one was created.
  if (auto problem = stockProblem(s->lines)) return *problem;

  // Quantities are subtracted line by line, so duplicate lines for one SKU each subtract their own
  // quantity.
  for (const auto& l : s->lines) {
    for (auto& sku : skus_) {
      if (sku.id == l.skuId) sku.available -= l.quantity;
    }
  }
  const std::string t = now();
  // The number comes from nextOrderNumber_, which is advanced on each completion. The order starts
  // as paid, and its history and webhook deliveries are recorded as immediate successes, all
  // stamped with the same time t.
  Order o{
      .id = randomUuid(),
      .number = "TL-" + std::to_string(nextOrderNumber_++),
      .status = "paid",
      .lines = s->lines,
      .subtotal = subtotalOf(s->lines),
      .shipping = shippingOf(s->fulfillment),
      .buyerEmail = s->buyer["email"].get<std::string>(),
      .createdAt = t,
      .checkoutSessionId = s->id,
      .history = {{std::nullopt, "created", t}, {"created", "paid", t}},
      .deliveries = {{"order.created", 1, 200, t}, {"order.paid", 1, 200, t}},
  };
  // Setting orderId marks the session completed: it blocks later updates and new intents and turns
  // later completions into replays.
  s->orderId = o.id;
  s->updatedAt = t;
  orders_.push_back(std::move(o));

  Json out = Json::object();
  out["session_id"] = s->id;
  out["status"] = "completed";
  out["order"] = orderSummaryJson(orders_.back());
  // Repeat completions return this stored body with status 200, so they carry the same order id
  // and number as the first 201.
  s->completion = out;
  return Reply{201, std::move(out)};
}

// ---- helpers ----

const Store::Sku* Store::findSku(std::string_view id) const {
  // Exact, case-sensitive match on the SKU id, returning a pointer into skus_ or nullptr.
  for (const auto& s : skus_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

const Store::Sku* Store::findSkuByIdOrCode(std::string_view v) const {
  // The input is trimmed and lowercased; ids are compared to it directly and codes after folding,
  // so " napkin-lin-4 " finds NAPKIN-LIN-4.
  const std::string folded = lower(trim(v));
  for (const auto& s : skus_) {
    if (s.id == folded || lower(s.code) == folded) return &s;
  }
  return nullptr;
}

const Store::Order* Store::findOrder(std::string_view idOrNumber) const {
  // The input is lowercased but not trimmed, so "tl-1002" finds TL-1002; order ids are compared to
  // the folded input.
  const std::string folded = lower(idOrNumber);
  for (const auto& o : orders_) {
    if (o.id == folded || lower(o.number) == folded) return &o;
  }
  return nullptr;
}

Store::Session* Store::findSession(std::string_view id) {
  // Returns a mutable pointer so that the checkout operations can edit the session in place.
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

Json Store::skuJson(const Sku& s) const {
  Json j = Json::object();
  j["id"] = s.id;
  j["sku"] = s.code;
  j["title"] = s.title;
  j["unit_price_cents"] = s.unitPrice;
  j["currency"] = kCurrency;
  j["available"] = s.available;
  return j;
}

Json Store::productJson(const Product& p) const {
  Json skus = Json::array();
  // Each SKU id must exist in skus_, because the lookup result is dereferenced directly.
  for (const auto& id : p.skuIds) skus.push_back(skuJson(*findSku(id)));
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["description"] = p.description;
  j["skus"] = std::move(skus);
  return j;
}

Json Store::orderSummaryJson(const Order& o) const {
  // item_count sums quantities, not lines: TL-1001 has 2 lines but 3 items, and a total of 19700 +
  // 599 = 20299.
  int64_t items = 0;
  for (const auto& l : o.lines) items += l.quantity;
  Json j = Json::object();
  j["id"] = o.id;
  j["order_number"] = o.number;
  j["status"] = o.status;
  j["currency"] = kCurrency;
  j["item_count"] = items;
  j["total_cents"] = o.subtotal + o.shipping;
  j["created_at"] = o.createdAt;
  return j;
}

Json Store::sessionJson(const Session& s) const {
  Json lines = Json::array();
  for (const auto& l : s.lines) {
    const Sku* sku = findSku(l.skuId);
    Json item = Json::object();
    item["id"] = sku->id;
    item["sku"] = sku->code;
    item["title"] = sku->title;
    Json row = Json::object();
    row["item"] = std::move(item);
    row["quantity"] = l.quantity;
    row["unit_price_cents"] = l.unitPrice;
    // Line totals use the price captured when the session was created, for example 2 × 3400 = 6800
    // for two napkin sets.
    row["line_total_cents"] = l.unitPrice * l.quantity;
    lines.push_back(std::move(row));
  }
  const int64_t subtotal = subtotalOf(s.lines);
  const int64_t shipping = shippingOf(s.fulfillment);
  Json totals = Json::object();
  totals["subtotal_cents"] = subtotal;
  totals["shipping_cents"] = shipping;
  totals["total_cents"] = subtotal + shipping;

  Json j = Json::object();
  j["session_id"] = s.id;
  // A session counts as completed exactly when orderId is set.
  j["status"] = s.orderId.empty() ? "open" : "completed";
  j["currency"] = s.currency;
  j["line_items"] = std::move(lines);
  j["buyer"] = s.buyer;
  j["fulfillment"] = s.fulfillment;
  j["totals"] = std::move(totals);
  j["payment_intent_id"] = s.paymentIntentId.empty() ? Json(nullptr) : Json(s.paymentIntentId);
  j["order_id"] = s.orderId.empty() ? Json(nullptr) : Json(s.orderId);
  j["created_at"] = s.createdAt;
  j["updated_at"] = s.updatedAt;
  return j;
}

int64_t Store::subtotalOf(const std::vector<Line>& lines) const {
  int64_t sum = 0;
  // For TL-1001's lines this gives 12900 + 2 × 3400 = 19700.
  for (const auto& l : lines) sum += l.unitPrice * l.quantity;
  return sum;
}

int64_t Store::shippingOf(const Json& fulfillment) {
  // Only type "shipping" costs 599; pickup, and a session with no fulfillment yet, both give 0.
  return fulfillment.is_object() && fulfillment["type"] == "shipping" ? kShippingCents : 0;
}

std::optional<Reply> Store::stockProblem(const std::vector<Line>& lines) const {
  std::unordered_map<std::string, int64_t> wanted;
  // Quantities are summed per SKU first so that split lines are judged together: two lines of 2
  // for the oatmeal throw want 4 against 3 available and fail.
  for (const auto& l : lines) wanted[l.skuId] += l.quantity;
  // The first line whose SKU falls short decides the message, for example "not enough stock for
  // THROW-WOOL-OAT (3 available)".
  for (const auto& l : lines) {
    const Sku* s = findSku(l.skuId);
    if (wanted[l.skuId] > s->available) {
      return errorReply(409, "insufficient_stock",
                        "not enough stock for " + s->code + " (" + std::to_string(s->available) + " available)");
    }
  }
  return std::nullopt;
}

std::string Store::randomHex(size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n);
  // Each 32-bit draw from rng_ yields up to 8 hex digits, lowest nibble first, so n = 24 takes 3
  // draws and n = 12 takes 2, using half of the second.
  while (out.size() < n) {
    uint32_t bits = rng_();
    for (int i = 0; i < 8 && out.size() < n; ++i, bits >>= 4) out.push_back(kDigits[bits & 0xf]);
  }
  return out;
}

std::string Store::randomUuid() {
  std::string h = randomHex(32);
  h[12] = '4';                                                             // version 4
  // The variant digit keeps the low two bits of the drawn digit, so 'e' (14, low bits 2) becomes
  // 'a'.
  h[16] = "89ab"[std::string_view("0123456789abcdef").find(h[16]) & 0x3];  // RFC 4122 variant
  // Splits the 32 digits 8-4-4-4-12 with hyphens to give the usual 36-character form.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// The current time as a UTC string, used for the session and order timestamps.
std::string Store::now() const { return rfc3339(Clock::now()); }

}  // namespace tl::demo
