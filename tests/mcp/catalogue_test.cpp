#include "mcp/catalogue.h"

#include <gtest/gtest.h>

#include "commerce/checkout_tools.h"

namespace tl::mcp {
namespace {

std::vector<std::string> names(const json::Ordered& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t["name"].get<std::string>());
  return out;
}

const std::vector<std::string> kRead = {"search_products", "get_product",       "get_prices",
                                        "get_inventory",   "get_order_history", "get_order_trace"};
const std::vector<std::string> kCheckout = {"create_checkout_session", "update_checkout_session",
                                            "create_payment_intent", "complete_checkout_session"};
const std::vector<std::string> kOperator = {"get_operator_snapshot",
                                            "get_sales_dashboard",
                                            "get_sales_briefing",
                                            "get_sales_packet",
                                            "get_release_risk",
                                            "get_sales_scripts",
                                            "get_sales_followups",
                                            "get_sales_handoff",
                                            "get_sales_acceleration_plan",
                                            "get_sales_outcome_guide",
                                            "get_sales_call_day_checklist",
                                            "get_calls_cleanup_plan"};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Catalogue, ListsTheGroupsByMode) {
  EXPECT_EQ(names(buildMCPTools(false, false)), join({kRead, kCheckout}));
  EXPECT_EQ(names(buildMCPTools(false, true)), kRead);
  EXPECT_EQ(names(buildMCPTools(true, false)), join({kRead, kCheckout, kOperator}));
  EXPECT_EQ(names(buildMCPTools(true, true)), join({kRead, kOperator}));
}

TEST(Catalogue, ReadToolEntryIsWrittenInDeclaredOrder) {
  const auto list = buildMCPTools(false, false);
  EXPECT_EQ(json::compact(list[1]).value(),
            R"({"name":"get_product","title":"Get Product","description":"Read-only: fetch a single catalog product )"
            R"(by ID. Does not create, modify, or delete anything.","inputSchema":{"additionalProperties":false,)"
            R"("properties":{"product_id":{"description":"Product ID (UUID) from the catalog.","type":"string"}},)"
            R"("required":["product_id"],"type":"object"},"annotations":{"title":"Get Product","readOnlyHint":true,)"
            R"("idempotentHint":true}})");
  EXPECT_EQ(json::compact(list[0]["inputSchema"]).value(),
            R"({"additionalProperties":false,"properties":{"limit":{"description":"Optional max results.",)"
            R"("minimum":1,"type":"integer"},"query":{"description":"Optional free-text filter.","type":"string"}},)"
            R"("type":"object"})");
}

TEST(Catalogue, CheckoutEntriesComeFromTheCanonicalRecords) {
  const auto list = buildMCPTools(false, false);
  EXPECT_EQ(json::compact(list[6]).value(),
            R"({"name":"create_checkout_session","title":"Create Checkout Session","description":"Create a public )"
            R"(checkout session for one or more line items. Call this after the buyer (or the agent's user) has )"
            R"(chosen products — look items up first via the catalog tools. Returns a session_id used by every later )"
            R"(checkout step.","inputSchema":{"properties":{"currency":{"description":"ISO currency code, e.g. USD.",)"
            R"("type":"string"},"line_items":{"items":{"properties":{"item":{"properties":{"id":{"description":"SKU )"
            R"(UUID from Tradeloom catalog.","type":"string"}},"required":["id"],"type":"object"},"quantity":{)"
            R"("description":"Requested quantity.","minimum":1,"type":"integer"}},"required":["item","quantity"],)"
            R"("type":"object"},"type":"array"}},"required":["line_items","currency"],"type":"object"},)"
            R"("annotations":{}})");
  EXPECT_EQ(json::compact(list[7]["annotations"]).value(), R"({"idempotentHint":true})");
  EXPECT_EQ(json::compact(list[7]["inputSchema"]).value(),
            R"({"properties":{"buyer":{"properties":{"email":{"type":"string"}},"type":"object"},"fulfillment":{)"
            R"("properties":{"type":{"enum":["shipping","pickup"],"type":"string"}},"type":"object"},"session_id":{)"
            R"("description":"Checkout session ID without the gid prefix.","type":"string"}},"required":[)"
            R"("session_id"],"type":"object"})");
  EXPECT_EQ(json::compact(list[8]["annotations"]).value(), "{}");
  EXPECT_EQ(list[8]["title"], "Create Payment Intent");
  EXPECT_EQ(
      json::compact(list[9]["inputSchema"]["properties"]["payment_data"]).value(),
      R"({"properties":{"handler_id":{"description":"Payment handler ID, e.g. card.","type":"string"},)"
      R"("payment_intent_id":{"description":"Stripe PaymentIntent ID after client confirmation.","type":"string"}},)"
      R"("required":["handler_id","payment_intent_id"],"type":"object"})");
  EXPECT_EQ(json::compact(list[9]["annotations"]).value(), R"({"idempotentHint":true})");
}

TEST(Catalogue, OperatorEntriesAreReadOnlyWithEmptySchemas) {
  const auto list = buildMCPTools(true, true);
  EXPECT_EQ(json::compact(list[6]).value(),
            R"({"name":"get_operator_snapshot","title":"Get Operator Snapshot","description":"Read-only operator )"
            R"(snapshot combining sales dashboard, call cleanup plan, and release risk. Does not write to DB, call )"
            R"(providers, create calls, mutate CRM, change Ads, push, or deploy anything.","inputSchema":{)"
            R"("additionalProperties":false,"properties":{},"type":"object"},"annotations":{"title":"Get Operator )"
            R"(Snapshot","readOnlyHint":true,"idempotentHint":true}})");
  EXPECT_EQ(list[16]["title"], "Get Sales Call-Day Checklist");
}

TEST(Catalogue, TitlesAndMembership) {
  EXPECT_EQ(checkoutToolTitle("complete_checkout_session"), "Complete Checkout Session");
  EXPECT_EQ(checkoutToolTitle("get_order_id"), "Get Order ID");
  EXPECT_EQ(checkoutToolTitle("ids_idle"), "IDs IDle");
  EXPECT_TRUE(isOperatorTool("get_calls_cleanup_plan"));
  EXPECT_FALSE(isOperatorTool("search_products"));
  EXPECT_FALSE(isOperatorTool("GET_SALES_DASHBOARD"));
}

TEST(CanonicalTools, EveryCallReturnsIndependentCopies) {
  auto first = commerce::CanonicalTools();
  ASSERT_EQ(first.size(), 4u);
  first[0].RequestSchema["properties"]["currency"]["type"] = "number";
  first[0].Name = "changed";
  const auto second = commerce::CanonicalTools();
  EXPECT_EQ(second[0].Name, "create_checkout_session");
  EXPECT_EQ(second[0].RequestSchema["properties"]["currency"]["type"], "string");
  EXPECT_EQ(commerce::ToolByName("create_payment_intent")->PathTemplate,
            "/ucp/public/checkout/sessions/{sessionID}/payment-intent");
  EXPECT_EQ(commerce::ToolByName("update_checkout_session")->Method, "PUT");
  EXPECT_FALSE(commerce::ToolByName("Create_checkout_session").has_value());
}

}  // namespace
}  // namespace tl::mcp
