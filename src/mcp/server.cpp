/*
 * Dispatches the MCP protocol's JSON-RPC messages and runs tool calls. handle normalises and
 * decodes a body and answers ping, initialize and tools/list from text built at construction or on
 * first use. For tools/call it calls callTool under a per-call context that carries a time budget
 * and a reply bound, and records the outcome flags for the metrics. callTool checks what the
 * session may call, routes the name to a read tool, an operator tool or a checkout tool, in that
 * order, and removes configured secrets before building the result envelope. Replies are assembled
 * as raw strings, with the result text spliced in.
 */
#include "mcp/server.h"

#include <exception>

#include "base/text.h"
#include "base/url.h"
#include "build_constants.h"
#include "commerce/api.h"
#include "commerce/checkout_tools.h"
#include "commerce/sandbox.h"
#include "mcp/catalogue.h"
#include "mcp/framing.h"
#include "mcp/message.h"
#include "mcp/texts.h"
#include "ops/budget.h"
#include "ops/config.h"

namespace tl::mcp {

namespace {

using json::Value;

// Leaves the object open for the caller to finish. The id is carried as raw JSON text, so a string
// id and a numeric id each go back in their own type; when there is no id, no id member is
// written.
void openReply(std::string& out, std::optional<std::string_view> id) {
  out.append(R"({"jsonrpc":"2.0")");
  if (id) {
    out.append(R"(,"id":)");
    json::appendCompactRaw(out, *id);
  }
}

std::string resultReply(std::optional<std::string_view> id, std::string_view result) {
  std::string out;
  out.reserve(48 + result.size());
  openReply(out, id);
  out.append(R"(,"result":)").append(result).push_back('}');
  return out;
}

std::string errorReply(std::optional<std::string_view> id, int code, std::string_view message) {
  std::string out;
  openReply(out, id);
  out.append(R"(,"error":{"code":)").append(std::to_string(code)).append(R"(,"message":)");
  json::appendString(out, message);
  out.append("}}");
  return out;
}

// When compaction fails, an empty object stands in, so construction and tools/list still have a
// result to send.
std::string compactOrEmpty(const json::Ordered& v) {
  auto s = json::compact(v);
  return s ? *s : std::string("{}");
}

}  // namespace

// The message appears twice: as the text content and as structuredContent.error. isError is true,
// which is what handle reads to set Outcome::toolError.
Value toolErrorResult(std::string_view text) {
  Value content = Value::object();
  content["text"] = text;
  content["type"] = "text";
  Value env = Value::object();
  env["content"] = Value::array({std::move(content)});
  env["isError"] = true;
  env["structuredContent"] = Value{{"error", text}};
  return env;
}

// The structured result goes out as is, and its indented rendering becomes the text content; if
// that rendering fails, the error envelope is returned instead.
Value toolSuccessResult(Value result) {
  auto text = json::indented(result);
  if (!text) return toolErrorResult(texts::kEncodeFailed);
  Value content = Value::object();
  content["text"] = std::move(*text);
  content["type"] = "text";
  Value env = Value::object();
  env["content"] = Value::array({std::move(content)});
  env["isError"] = false;
  env["structuredContent"] = std::move(result);
  return env;
}

// The initialize result is built once here. With Sandbox set, the instructions are a head, the
// website origin and a tail, taking the remote variants when RemoteSession is set.
Server::Server(Config cfg) : cfg_(std::move(cfg)) {
  json::Ordered init = json::Ordered::object();
  init["capabilities"] = {{"tools", {{"listChanged", false}}}};
  if (cfg_.Sandbox) {
    std::string s(cfg_.RemoteSession ? texts::kRemoteSandboxInstructionsHead : texts::kSandboxInstructionsHead);
    s.append(build::WebsiteOrigin)
        .append(cfg_.RemoteSession ? texts::kRemoteSandboxInstructionsTail : texts::kSandboxInstructionsTail);
    init["instructions"] = s;
  } else {
    init["instructions"] = texts::kNormalInstructions;
  }
  init["protocolVersion"] = texts::kProtocolVersion;
  json::Ordered info = json::Ordered::object();
  info["name"] = texts::kServerName;
  info["version"] = cfg_.Version;
  init["serverInfo"] = std::move(info);
  initializeResult_ = compactOrEmpty(init);
}

// The key is trimmed before it is checked, so a key of spaces only fails. A budget of zero or less
// takes the default, and so does a reply bound of zero.
Result<Server> New(Config cfg) {
  cfg.BaseURL = commerce::normaliseBaseURL(cfg.BaseURL);
  cfg.APIKey = std::string(trimSpace(cfg.APIKey));
  if (cfg.APIKey.empty()) return fail(std::string(texts::kAPIKeyRequired));
  if (cfg.Version.empty()) cfg.Version = "dev";
  if (!cfg.HTTPClient) cfg.HTTPClient = http::newClient(http::kDefaultTimeout);
  if (cfg.TimeBudget <= std::chrono::milliseconds::zero()) cfg.TimeBudget = ops::kDefaultTimeBudget;
  if (cfg.MaxReplyBytes == 0) cfg.MaxReplyBytes = kMaxFrameBytes;
  return Server(std::move(cfg));
}

std::optional<std::string> Server::handle(std::string_view rawBody, const Context& ctx, Outcome* outcome,
                                          const std::function<bool()>& beforeToolCall) const {
  Outcome ignored;
  // When the caller passes no outcome, the flags go to a local, so later writes need no null
  // checks.
  Outcome& note = outcome ? *outcome : ignored;
  const json::Normalised body = json::normalise(rawBody);
  const auto req = decodeRequest(body.text);
  const auto error = [&](std::optional<std::string_view> id, int code, std::string_view message) {
    note.rpcError = true;
    return errorReply(id, code, message);
  };
  // A body that does not decode gets a parse error with no id, since none could be read.
  if (!req) return error(std::nullopt, texts::kParseErrorCode, texts::kParseError);
  try {
    const std::string& m = req->method;
    if (m == "ping") return resultReply(req->id, "{}");
    if (m == "tools/call") {
      const auto& params = req->params;
      if (!params || !params->valid) return error(req->id, texts::kInvalidParamsCode, texts::kInvalidParams);
      // When the held replies could not be sent, the tool is not run and no reply is made.
      if (beforeToolCall && !beforeToolCall()) return std::nullopt;
      // Each call has its own budget, so that one stuck dependency costs one call at most
      // that long and the next request is answered after it.
      const Context callCtx = ctx.withBudget(cfg_.TimeBudget).withReplyBound(cfg_.MaxReplyBytes);
      std::string result;
      {
        const Value envelope =
            callTool(callCtx, params->name, params->arguments.is_null() ? nullptr : &params->arguments);
        // Read right after the call, so it tells whether this call used up its own budget.
        note.budgetSpent = callCtx.expired();
        const auto isError = envelope.find("isError");
        // Set only when isError is present and is boolean true.
        note.toolError = isError != envelope.end() && isError->is_boolean() && isError->get<bool>();
        // If the envelope cannot be serialised, whatever was written is discarded and an
        // encode-failure error envelope takes its place.
        if (!json::append(result, envelope)) {
          result.clear();
          json::append(result, toolErrorResult(texts::kEncodeFailed));
        }
      }
      // The bound is checked on the encoded result. With MaxReplyBytes 1000 and a 1500-byte
      // result, the reply becomes a tool error naming both sizes; the swap also frees the large
      // buffer.
      if (result.size() > cfg_.MaxReplyBytes) {
        const std::string text = "tool result of " + std::to_string(result.size()) +
                                 " bytes exceeds the reply bound of " + std::to_string(cfg_.MaxReplyBytes) + " bytes";
        std::string().swap(result);
        json::append(result, toolErrorResult(text));
        note.toolError = true;
      }
      return resultReply(req->id, result);
    }
    if (m == "tools/list") {
      // call_once builds the list on the first tools/list, and concurrent first callers wait for
      // it; Sandbox or CatalogueOnly narrows which tools are built.
      std::call_once(toolsListResult_->once, [this] {
        json::Ordered list = json::Ordered::object();
        list["tools"] = buildMCPTools(cfg_.OperatorTools, cfg_.Sandbox || cfg_.CatalogueOnly);
        toolsListResult_->text = compactOrEmpty(list);
      });
      return resultReply(req->id, toolsListResult_->text);
    }
    if (m == "initialize") return resultReply(req->id, initializeResult_);
    if (m == "notifications/initialized") return std::nullopt;
    return error(req->id, texts::kMethodNotFoundCode, texts::kMethodNotFound);
  } catch (const std::exception&) {
    return error(req->id, texts::kInternalErrorCode, texts::kInternalError);
  }
}

Value Server::callTool(const Context& ctx, std::string_view name, const Value* args) const {
  try {
    // These checks come before routing. An operator tool on a server that serves none is refused,
    // with the local-only wording when OperatorToolsLocalOnly is set; a catalogue-only session is
    // refused the checkout tools.
    if (isOperatorTool(name) && !cfg_.OperatorTools) {
      if (cfg_.OperatorToolsLocalOnly) return toolErrorResult("tool " + goQuote(name) + std::string(texts::kOperatorToolLocalOnly));
      return toolErrorResult("tool " + goQuote(name) + " is not available on this server");
    }
    if (cfg_.CatalogueOnly && commerce::ToolByName(name)) {
      return toolErrorResult("tool " + goQuote(name) + " needs the checkout scope, which this session was not granted");
    }
    const commerce::Api api{cfg_.BaseURL, cfg_.APIKey, cfg_.HTTPClient};
    // The placeholder is overwritten by whichever route matches; routed, not outcome, tells
    // whether any did.
    Result<Value> outcome = fail("");
    bool routed = false;

    for (const auto& t : readTools()) {
      if (t.name != name) continue;
      routed = true;
      std::string path(t.pathPrefix);
      // A read tool with an id key requires that argument and validates it, then path-escapes it
      // between the tool's prefix and suffix; a missing or rejected id ends the call as a tool
      // error.
      if (!t.idKey.empty()) {
        auto id = commerce::requiredStringArg(args, t.idKey);
        if (!id) return toolErrorResult(id.error().text);
        if (auto ok = commerce::checkPathID(t.idKey, *id); !ok) return toolErrorResult(ok.error().text);
        path.append(url::pathEscape(*id)).append(t.pathSuffix);
      }
      outcome = commerce::executeReadTool(ctx, api, t.name, path, commerce::readQuery(args, t.queryKeys));
      break;
    }
    if (!routed) {
      if (const OperatorTool* t = operatorTool(name)) {
        routed = true;
        const auto standIn = cfg_.OperatorRunners.find(name);
        outcome = standIn != cfg_.OperatorRunners.end() ? standIn->second(ctx) : t->run(ctx, *t);
      }
    }
    if (!routed) {
      if (auto rec = commerce::ToolByName(name)) {
        routed = true;
        outcome = commerce::executeTool(ctx, api, args, *rec);
      }
    }
    if (!routed) return toolErrorResult(std::string(texts::kUnknownTool) + std::string(name));
    // What a peer sent back leaves with no configured secret in it.
    const redact::Secrets secrets = ops::configuredSecrets();
    if (!outcome) return toolErrorResult(secrets.text(outcome.error().text));
    secrets.value(*outcome);
    return toolSuccessResult(std::move(*outcome));
  } catch (const std::exception& e) {
    return toolErrorResult(std::string("internal error: ") + e.what());
  }
}

}  // namespace tl::mcp
