// The demo commerce service's state and rules, apart from HTTP: a small catalogue, API keys,
// checkout access tokens, checkout sessions and orders, all held in memory for the life of
// the process. Not thread-safe: the HTTP layer serialises every call behind one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tl::demo {

using Json = nlohmann::ordered_json;

// One HTTP answer: status and JSON document.
struct Reply {
  int status = 200;
  Json body;
};

// {"error":{"code":...,"message":...}}, the shape of every error document of the service.
Reply errorReply(int status, std::string_view code, std::string_view message);

// What an "X-API-Key" may do: nothing, read (sandbox keys), or read and check out (full key).
enum class Access { kNone, kReadOnly, kFull };

class Store {
 public:
  using Clock = std::chrono::system_clock;

  // fullKey is the one key with checkout rights.
  explicit Store(std::string fullKey);

  // Keys.
  Reply issueSandboxKey();
  Access access(std::string_view apiKey) const;

  // Catalogue and order reads. Optional filters arrive as the raw query texts.
  Reply listProducts(const std::optional<std::string>& query, const std::optional<std::string>& limit) const;
  Reply product(std::string_view id) const;
  Reply listPrices(const std::optional<std::string>& sku, const std::optional<std::string>& limit) const;
  Reply listInventory(const std::optional<std::string>& sku, const std::optional<std::string>& limit) const;
  Reply listOrders(const std::optional<std::string>& limit) const;
  Reply orderTrace(std::string_view idOrNumber) const;

  // Checkout access tokens: issued to the full key, each good for one checkout request.
  Reply issueCheckoutToken(std::string_view body);
  // Consumes the token; false when it is unknown, already used or expired.
  bool redeemCheckoutToken(std::string_view token);

  // Checkout steps; the bodies are the raw request bodies.
  Reply createSession(std::string_view body);
  Reply updateSession(std::string_view id, std::string_view body);
  Reply createPaymentIntent(std::string_view id, std::string_view body);
  Reply completeSession(std::string_view id, std::string_view body);

 private:
  struct Sku {
    std::string id;
    std::string code;
    std::string title;
    int64_t unitPrice;  // minor units (cents)
    int64_t available;
  };
  struct Product {
    std::string id;
    std::string name;
    std::string description;
    std::vector<std::string> skuIds;
  };
  struct Line {
    std::string skuId;
    int64_t quantity;
    int64_t unitPrice;  // taken when the line was added
  };
  struct StatusChange {
    std::optional<std::string> from;
    std::string to;
    std::string at;
  };
  struct Delivery {
    std::string event;
    int attempt;
    int responseStatus;
    std::string at;
  };
  struct Order {
    std::string id;
    std::string number;
    std::string status;
    std::vector<Line> lines;
    int64_t subtotal;
    int64_t shipping;
    std::string buyerEmail;
    std::string createdAt;
    std::string checkoutSessionId;  // empty for orders placed before the demo started
    std::vector<StatusChange> history;
    std::vector<Delivery> deliveries;
  };
  struct Session {
    std::string id;
    std::string currency;
    std::vector<Line> lines;
    Json buyer;        // null until set
    Json fulfillment;  // null until set
    std::string paymentIntentId;
    std::string clientSecret;
    int64_t paymentIntentAmount = 0;
    std::string createdAt;
    std::string updatedAt;
    std::string orderId;  // set once completed
    Json completion;      // the completion reply, repeated for every later completion
  };

  const Sku* findSku(std::string_view id) const;
  const Sku* findSkuByIdOrCode(std::string_view s) const;
  const Order* findOrder(std::string_view idOrNumber) const;
  Session* findSession(std::string_view id);

  Json skuJson(const Sku& s) const;
  Json productJson(const Product& p) const;
  Json orderSummaryJson(const Order& o) const;
  Json sessionJson(const Session& s) const;
  int64_t subtotalOf(const std::vector<Line>& lines) const;
  static int64_t shippingOf(const Json& fulfillment);
  // 409 when any SKU lacks stock for the lines (quantities of repeated SKUs added up).
  std::optional<Reply> stockProblem(const std::vector<Line>& lines) const;

  std::string randomHex(size_t n);
  std::string randomUuid();
  std::string now() const;

  std::string fullKey_;
  // The kernel's generator, so that issued keys, tokens and ids cannot be predicted.
  std::random_device rng_;
  std::deque<std::string> sandboxKeys_;  // oldest first; bounded
  std::map<std::string, Clock::time_point, std::less<>> tokens_;
  std::vector<Product> products_;
  std::vector<Sku> skus_;
  std::vector<Order> orders_;  // oldest first
  std::map<std::string, Session, std::less<>> sessions_;
  int nextOrderNumber_ = 1003;
};

// Formats a point in time as RFC 3339 in UTC with second precision.
std::string rfc3339(Store::Clock::time_point t);

// Parses a "limit" query text: absent gives the default, a positive decimal integer is
// capped at the maximum, anything else is an error reply (400).
struct LimitOrError {
  size_t limit = 0;
  std::optional<Reply> error;
};
LimitOrError parseLimit(const std::optional<std::string>& text);

}  // namespace tl::demo
