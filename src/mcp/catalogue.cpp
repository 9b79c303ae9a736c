/*
 * Builds the MCP tool list from three sources: a static table of catalogue read tools, the
 * commerce checkout records, and a static table of operator tools, each paired with the function
 * that runs it. buildMCPTools adds them in that order, leaves out the checkout tools in sandbox
 * mode and adds the operator tools only when asked. Each entry passes through toolEntry with a
 * schema made for that tool. operatorTool and isOperatorTool look names up in the operator table.
 */
#include "mcp/catalogue.h"

#include <algorithm>
#include <cstdlib>

#include "commerce/checkout_tools.h"
#include "mcp/runners.h"

namespace tl::mcp {

namespace {

using json::Ordered;
using json::Value;

// Description of the optional free-text argument of a read tool, by key.
std::string_view optionalTextDescription(std::string_view key) {
  // Only query and sku have a description. Any other text key gets an empty one.
  if (key == "query") return "Optional free-text filter.";
  if (key == "sku") return "Optional SKU code filter.";
  return "";
}

// A tool with an id key takes that one required string. The other tools take only their query
// keys, where "limit" is an integer of at least 1 and the rest are strings. For example,
// get_product requires "product_id", while search_products has optional query and limit and no
// "required" member.
Value readToolSchema(const ReadTool& t) {
  Value props = Value::object();
  if (!t.idKey.empty()) {
    props[std::string(t.idKey)] = {{"type", "string"}, {"description", t.idDescription}};
  }
  for (const auto key : t.queryKeys) {
    if (key == "limit") {
      props["limit"] = {{"type", "integer"}, {"minimum", 1}, {"description", "Optional max results."}};
    } else {
      props[std::string(key)] = {{"type", "string"}, {"description", optionalTextDescription(key)}};
    }
  }
  Value schema = {{"type", "object"}, {"additionalProperties", false}, {"properties", props}};
  if (!t.idKey.empty()) schema["required"] = Value::array({t.idKey});
  return schema;
}

// Operator tools take no arguments: the property set is empty and additionalProperties is false.
Value operatorToolSchema() {
  return {{"type", "object"}, {"properties", Value::object()}, {"additionalProperties", false}};
}

// An "annotations" object with the read-only and idempotent hints and a title.
Ordered readOnlyHints(std::string_view title) {
  Ordered h = Ordered::object();
  h["title"] = title;
  h["readOnlyHint"] = true;
  h["idempotentHint"] = true;
  return h;
}

Ordered toolEntry(std::string_view name, std::string_view title, std::string_view description, Value schema,
                  Ordered annotations) {
  // name, inputSchema and annotations are always present. An empty title or description is left
  // out rather than sent as "".
  Ordered e = Ordered::object();
  e["name"] = name;
  if (!title.empty()) e["title"] = title;
  if (!description.empty()) e["description"] = description;
  e["inputSchema"] = std::move(schema);
  e["annotations"] = std::move(annotations);
  return e;
}

}  // namespace

// A function-local static, built once on the first call (even across threads) and returned by
// reference for the life of the program. Each row has either an id key, fetching one item, or
// query keys, listing with filters. No row has both.
const std::vector<ReadTool>& readTools() {
  // clang-format off
  static const std::vector<ReadTool> tools = {
      {"search_products", "Search Products",
       "Read-only: list/search the tenant catalog (products and SKUs). Optional query and limit. Does not create, "
       "modify, or delete anything.",
       "", "", "/v1/products", "", {"query", "limit"}},
      {"get_product", "Get Product",
       "Read-only: fetch a single catalog product by ID. Does not create, modify, or delete anything.", "product_id",
       "Product ID (UUID) from the catalog.", "/v1/products/", "", {}},
      {"get_prices", "Get Prices",
       "Read-only: list prices for the tenant. Optional sku and limit filters. Does not create, modify, or delete "
       "anything.",
       "", "", "/v1/prices", "", {"sku", "limit"}},
      {"get_inventory", "Get Inventory",
       "Read-only: list stock/availability for the tenant. Optional sku and limit filters. Does not create, modify, "
       "or delete anything.",
       "", "", "/v1/inventory", "", {"sku", "limit"}},
      {"get_order_history", "Get Order History",
       "Read-only: list recent orders for the authenticated tenant. Optional limit. Does not create, modify, or "
       "delete anything.",
       "", "", "/v1/orders", "", {"limit"}},
      {"get_order_trace", "Get Order Trace",
       "Read-only: inspect one tenant order from creation through status changes and webhook delivery attempts. "
       "Accepts an order UUID or order number and does not expose webhook payloads.",
       "order_id", "Order UUID or human-readable order number.", "/v1/orders/", "/trace", {}},
  };
  // clang-format on
  return tools;
}

// A static table built once, like readTools. Every row but get_operator_snapshot runs through
// runOperatorCommand with its own three texts. The snapshot row leaves the first two empty and has
// its own runner.
const std::vector<OperatorTool>& operatorTools() {
  static const std::vector<OperatorTool> tools = {
      {"get_operator_snapshot", "Get Operator Snapshot",
       "Read-only operator snapshot combining sales dashboard, call cleanup plan, and release risk. Does not write "
       "to DB, call providers, create calls, mutate CRM, change Ads, push, or deploy anything.",
       "", "", "snapshot", runOperatorSnapshot},
      {"get_sales_dashboard", "Get Sales Dashboard",
       "Read-only Tradeloom sales readiness dashboard. Does not create calls, mutate CRM, change Ads, or deploy "
       "anything.",
       "sales", "dashboard", "dashboard", runOperatorCommand},
      {"get_sales_briefing", "Get Sales Briefing",
       "Read-only call-day operator briefing with California window, guarded packet leads, primary asks, objection "
       "handlers, disqualifiers, voicemail/post-call routing, required approvals, and do-not actions. Does not "
       "create calls, mutate CRM, change Ads, or deploy anything.",
       "sales", "briefing", "briefing", runOperatorCommand},
      {"get_sales_packet", "Get Sales Packet",
       "Read-only approved California sales packet with buyer hypothesis, primary ask, landing URL, and pre-call "
       "brief fields. Does not create calls, mutate CRM, change Ads, or deploy anything.",
       "sales", "packet", "packet", runOperatorCommand},
      {"get_release_risk", "Get Release Risk",
       "Read-only release risk report for the current Tradeloom git stack. Does not push, deploy, call providers, "
       "mutate Ads, or write to DB.",
       "release", "risk", "report", runOperatorCommand},
      {"get_sales_scripts", "Get Sales Scripts",
       "Read-only approval-gated sales scripts, primary asks, objection handlers, disqualifiers, and lead briefs. "
       "Does not create calls, mutate CRM, change Ads, or deploy anything.",
       "sales", "scripts", "scripts", runOperatorCommand},
      {"get_sales_followups", "Get Sales Followups",
       "Read-only prepared follow-up copy with trigger outcome, CRM outcome, owner ask, and next-step routing. Does "
       "not send email, create calls, mutate CRM, change Ads, or deploy anything.",
       "sales", "followups", "followups", runOperatorCommand},
      {"get_sales_handoff", "Get Sales Handoff",
       "Read-only compact sales handoff with gates, approval text, and lead scripts. Does not create calls, mutate "
       "CRM, change Ads, or deploy anything.",
       "sales", "handoff", "handoff", runOperatorCommand},
      {"get_sales_acceleration_plan", "Get Sales Acceleration Plan",
       "Read-only no-dial revenue work plan with work-now actions, pre-call gates, owner actions, and do-not "
       "actions. Does not create calls, write cleanup rows, mutate CRM, change Ads, push, or deploy anything.",
       "sales", "acceleration-plan", "acceleration_plan", runOperatorCommand},
      {"get_sales_outcome_guide", "Get Sales Outcome Guide",
       "Read-only post-call outcome-to-CRM mapping with required evidence and stop rules. Does not create calls, "
       "send follow-up, write cleanup rows, mutate CRM, change Ads, push, or deploy anything.",
       "sales", "outcome-guide", "outcome_guide", runOperatorCommand},
      {"get_sales_call_day_checklist", "Get Sales Call-Day Checklist",
       "Read-only call-day checklist combining cleanup, technical, packet, California window, outcome logging, and "
       "approval gates. Does not create calls, write cleanup rows, mutate CRM, change Ads, push, or deploy "
       "anything.",
       "sales", "call-day-checklist", "checklist", runOperatorCommand},
      {"get_calls_cleanup_plan", "Get Calls Cleanup Plan",
       "Read-only local call-artifact cleanup plan and exact approval text. Does not write to DB, call providers, "
       "create calls, mutate CRM, change Ads, or deploy anything.",
       "calls", "cleanup-plan", "cleanup_plan", runOperatorCommand},
  };
  return tools;
}

// A linear search of the static table. The pointer stays valid for the life of the program, and an
// unknown name gives nullptr.
const OperatorTool* operatorTool(std::string_view name) {
  for (const auto& t : operatorTools()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

bool isOperatorTool(std::string_view name) { return operatorTool(name) != nullptr; }

// Turns a snake_case name into a title: "_" becomes a space, and an ASCII lower-case letter that
// opens a word is capitalised. So "create_checkout_session" reads "Create Checkout Session".
std::string checkoutToolTitle(std::string_view name) {
  std::string t(name);
  bool wordStart = true;
  for (char& c : t) {
    if (c == '_') {
      c = ' ';
      wordStart = true;
      continue;
    }
    if (wordStart && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // A space already in the name also opens a word. Any other character ends the word start.
    wordStart = (c == ' ');
  }
  // Then every "Id" becomes "ID" wherever it falls, so "get_session_id" gives "Get Session ID".
  // The search resumes after each replaced pair.
  for (size_t at = t.find("Id"); at != std::string::npos; at = t.find("Id", at + 2)) t.replace(at, 2, "ID");
  return t;
}

json::Ordered buildMCPTools(bool operatorFlag, bool sandbox) {
  Ordered list = Ordered::array();
  for (const auto& t : readTools()) {
    list.push_back(toolEntry(t.name, t.title, t.description, readToolSchema(t), readOnlyHints(t.title)));
  }
  if (!sandbox) {
    // CanonicalTools builds fresh records, so their schemas can be moved into the entries.
    for (auto& rec : commerce::CanonicalTools()) {
      Ordered hints = Ordered::object();
      // Only update and complete carry idempotentHint. No checkout tool gets readOnlyHint, and the
      // two create tools get an empty annotations object.
      if (rec.Name == "complete_checkout_session" || rec.Name == "update_checkout_session") {
        hints["idempotentHint"] = true;
      }
      list.push_back(toolEntry(rec.Name, checkoutToolTitle(rec.Name), rec.Description, std::move(rec.RequestSchema),
                               std::move(hints)));
    }
  }
  if (operatorFlag) {
    for (const auto& t : operatorTools()) {
      list.push_back(toolEntry(t.name, t.title, t.description, operatorToolSchema(), readOnlyHints(t.title)));
    }
  }
  return list;
}

}  // namespace tl::mcp
