// The MCP server's fixed texts.
#pragma once

#include <string>
#include <string_view>

namespace tl::mcp::texts {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kServerName = "tradeloom-mcp";

inline constexpr std::string_view kNormalInstructions =
    "Tradeloom MCP exposes commerce tools for AI agents: read the catalog (search_products), inspect transaction "
    "outcomes (get_order_trace), and run an idempotent checkout (create_checkout_session ... "
    "complete_checkout_session). Configure TRADELOOM_API_KEY and TRADELOOM_BASE_URL before use.";

// Followed by the website origin and kSandboxInstructionsTail.
inline constexpr std::string_view kSandboxInstructionsHead =
    "Tradeloom MCP running in READ-ONLY SANDBOX mode (no TRADELOOM_API_KEY was set, so a temporary read-only "
    "sandbox key was issued for the demo catalog). You can read the catalog: search_products, get_product, "
    "get_prices, get_inventory, get_order_trace. Checkout/write tools are hidden \u2014 to create real orders, set "
    "TRADELOOM_API_KEY to a full key from ";
inline constexpr std::string_view kSandboxInstructionsTail = "/bootstrap and restart.";
// The same for a session of the HTTP transport whose client is not local: the session was
// started without a key, whatever the server has. Followed by the website origin and
// kRemoteSandboxInstructionsTail.
inline constexpr std::string_view kRemoteSandboxInstructionsHead =
    "Tradeloom MCP running in READ-ONLY SANDBOX mode (this session was started without an API key, so it runs "
    "with a temporary read-only sandbox key for the demo catalog). You can read the catalog: search_products, "
    "get_product, get_prices, get_inventory, get_order_trace. Checkout/write tools are hidden \u2014 to create real "
    "orders, start a new session with a full API key from ";
inline constexpr std::string_view kRemoteSandboxInstructionsTail = "/bootstrap.";

// JSON-RPC errors.
inline constexpr int kParseErrorCode = -32700;
inline constexpr std::string_view kParseError = "invalid JSON-RPC payload";
inline constexpr int kMethodNotFoundCode = -32601;
inline constexpr std::string_view kMethodNotFound = "method not found";
inline constexpr int kInvalidParamsCode = -32602;
inline constexpr std::string_view kInvalidParams = "invalid tools/call params";
inline constexpr int kInternalErrorCode = -32603;
inline constexpr std::string_view kInternalError = "internal error";

// Configuration and tool call failures.
inline constexpr std::string_view kAPIKeyRequired = "TRADELOOM_API_KEY is required";
inline constexpr std::string_view kEncodeFailed = "failed to encode tool result";
inline constexpr std::string_view kUnknownTool = "unknown tool: ";
// After the quoted name of an operator tool that a session of a client that is not local calls.
inline constexpr std::string_view kOperatorToolLocalOnly =
    " is served only to local sessions: operator tools are for clients on the server's own machine, not through a "
    "proxy";

}  // namespace tl::mcp::texts
