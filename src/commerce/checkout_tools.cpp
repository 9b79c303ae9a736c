/*
 * Describes the four checkout tools as plain records, each holding a name, the text an agent
 * reads, the HTTP method, a path template and a JSON Schema for its arguments. CanonicalTools
 * calls the schema builders below afresh each time, so every caller owns copies it may move from
 * or change, and ToolByName searches that same fresh list. Three paths carry "{sessionID}", and
 * the session_id argument goes there. The descriptions set the order of calls for an agent:
 * create, update, create the payment intent, then complete.
 */
#include "commerce/checkout_tools.h"

namespace tl::commerce {

namespace {

using json::Value;

// Shared by the three tools that act on an existing session. Here the id is only typed as a
// string.
Value sessionIdProperty() {
  return Value{{"type", "string"}, {"description", "Checkout session ID without the gid prefix."}};
}

Value createCheckoutSessionSchema() {
  Value item = {
      {"type", "object"},
      {"properties", {{"id", {{"type", "string"}, {"description", "SKU UUID from Tradeloom catalog."}}}}},
      {"required", Value::array({"id"})},
  };
  // A line item needs an item object with an id and a quantity of at least 1, as in
  // {"item":{"id":"<sku>"},"quantity":2}.
  Value lineItem = {
      {"type", "object"},
      {"properties",
       {{"item", item}, {"quantity", {{"type", "integer"}, {"minimum", 1}, {"description", "Requested quantity."}}}}},
      {"required", Value::array({"item", "quantity"})},
  };
  return Value{
      {"type", "object"},
      {"properties",
       {{"line_items", {{"type", "array"}, {"items", lineItem}}},
        {"currency", {{"type", "string"}, {"description", "ISO currency code, e.g. USD."}}}}},
      {"required", Value::array({"line_items", "currency"})},
  };
}

// Only session_id is required. Buyer (with an email) and fulfillment (whose type is "shipping" or
// "pickup") may each be left out.
Value updateCheckoutSessionSchema() {
  return Value{
      {"type", "object"},
      {"properties",
       {{"session_id", sessionIdProperty()},
        {"buyer", {{"type", "object"}, {"properties", {{"email", {{"type", "string"}}}}}}},
        {"fulfillment",
         {{"type", "object"},
          {"properties", {{"type", {{"type", "string"}, {"enum", Value::array({"shipping", "pickup"})}}}}}}}}},
      {"required", Value::array({"session_id"})},
  };
}

Value createPaymentIntentSchema() {
  return Value{
      {"type", "object"},
      {"properties", {{"session_id", sessionIdProperty()}}},
      {"required", Value::array({"session_id"})},
  };
}

// Completion needs the session id, the handler id and the id of the payment intent the client
// confirmed.
Value completeCheckoutSessionSchema() {
  Value paymentData = {
      {"type", "object"},
      {"properties",
       {{"handler_id", {{"type", "string"}, {"description", "Payment handler ID, e.g. card."}}},
        {"payment_intent_id",
         {{"type", "string"}, {"description", "Stripe PaymentIntent ID after client confirmation."}}}}},
      {"required", Value::array({"handler_id", "payment_intent_id"})},
  };
  return Value{
      {"type", "object"},
      {"properties", {{"session_id", sessionIdProperty()}, {"payment_data", paymentData}}},
      {"required", Value::array({"session_id", "payment_data"})},
  };
}

}  // namespace

std::vector<CanonicalTool> CanonicalTools() {
  return {
      {"create_checkout_session",
       "Create a public checkout session for one or more line items. Call this after the buyer (or the agent's "
       "user) has chosen products \u2014 look items up first via the catalog tools. Returns a session_id used by "
       "every later checkout step.",
       "POST", "/ucp/public/checkout/sessions", createCheckoutSessionSchema()},
      {"update_checkout_session",
       "Attach buyer and fulfillment details (name, email, shipping) to an existing checkout session. Call this "
       "between creating the session and creating the payment intent, whenever the order needs buyer or delivery "
       "information.",
       "PUT", "/ucp/public/checkout/sessions/{sessionID}", updateCheckoutSessionSchema()},
      {"create_payment_intent",
       "Create Stripe PaymentIntent details for an existing checkout session. Call this once the session has its "
       "line items and buyer details, immediately before completing checkout.",
       "POST", "/ucp/public/checkout/sessions/{sessionID}/payment-intent", createPaymentIntentSchema()},
      {"complete_checkout_session",
       "Complete checkout and create the order. Idempotent per session: calling this again with the same "
       "session_id returns the SAME order and never double-charges \u2014 if this call fails or times out, retry "
       "it with the same session_id instead of creating a new session.",
       "POST", "/ucp/public/checkout/sessions/{sessionID}/complete", completeCheckoutSessionSchema()},
  };
}

// The list is a temporary built for this call and kept alive only through the loop, so moving the
// match out loses nothing. The comparison is exact and case-sensitive, and an unknown name gives
// nullopt.
std::optional<CanonicalTool> ToolByName(std::string_view name) {
  for (auto& t : CanonicalTools()) {
    if (t.Name == name) return std::move(t);
  }
  return std::nullopt;
}

}  // namespace tl::commerce
