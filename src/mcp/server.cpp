#include "mcp/server.h"

#include <exception>

#include "base/text.h"
#include "base/url.h"
#include "build_constants.h"
#include "commerce/api.h"
#include "commerce/checkout_tools.h"
#include "commerce/sandbox.h"
#include "mcp/catalogue.h"
#include "mcp/runners.h"
#include "mcp/texts.h"

namespace tl::mcp {

namespace {

using json::Value;

// Members of the decoded request that dispatch looks at; raw texts view the frame body.
struct Request {
  std::optional<std::string_view> id;      // raw JSON, absent when the message has none
  std::string method;
  std::optional<std::string_view> params;  // raw JSON
};

std::optional<Request> decodeRequest(std::string_view body) {
  auto members = json::scanObject(body);
  if (!members) return std::nullopt;
  Request req;
  for (const auto& m : *members) {  // a repeated member: the last one counts
    if (m.key == "id") {
      req.id = m.raw;
    } else if (m.key == "method") {
      if (m.raw.front() == '"') {
        req.method = json::decodeString(m.raw);
      } else if (m.raw == "null") {
        req.method.clear();
      } else {
        return std::nullopt;  // a method that is not text
      }
    } else if (m.key == "params") {
      req.params = m.raw;
    }
  }
  return req;
}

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

std::string compactOrEmpty(const json::Ordered& v) {
  auto s = json::compact(v);
  return s ? *s : std::string("{}");
}

// Decoded "tools/call" params: the name and the arguments (null when absent).
struct ToolCallParams {
  std::string name;
  Value arguments;
};

std::optional<ToolCallParams> decodeToolCallParams(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  auto v = json::parse(*raw);
  if (!v) return std::nullopt;
  ToolCallParams p;
  if (v->is_null()) return p;
  if (!v->is_object()) return std::nullopt;
  if (auto it = v->find("name"); it != v->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    p.name = it->get<std::string>();
  }
  if (auto it = v->find("arguments"); it != v->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    p.arguments = std::move(*it);
  }
  return p;
}

}  // namespace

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

Server::Server(Config cfg) : cfg_(std::move(cfg)) {
  json::Ordered init = json::Ordered::object();
  init["capabilities"] = {{"tools", {{"listChanged", false}}}};
  if (cfg_.Sandbox) {
    std::string s(texts::kSandboxInstructionsHead);
    s.append(build::WebsiteOrigin).append(texts::kSandboxInstructionsTail);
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

Result<Server> New(Config cfg) {
  cfg.BaseURL = commerce::normaliseBaseURL(cfg.BaseURL);
  cfg.APIKey = std::string(trimSpace(cfg.APIKey));
  if (cfg.APIKey.empty()) return fail(std::string(texts::kAPIKeyRequired));
  if (cfg.Version.empty()) cfg.Version = "dev";
  if (!cfg.HTTPClient) cfg.HTTPClient = http::newClient(http::kDefaultTimeout);
  const std::pair<Runner Config::*, Runner> defaults[] = {
      {&Config::SalesDashboardRunner, runTradeloomSalesDashboard},
      {&Config::SalesBriefingRunner, runTradeloomSalesBriefing},
      {&Config::SalesPacketRunner, runTradeloomSalesPacket},
      {&Config::ReleaseRiskRunner, runTradeloomReleaseRisk},
      {&Config::SalesScriptsRunner, runTradeloomSalesScripts},
      {&Config::SalesFollowupsRunner, runTradeloomSalesFollowups},
      {&Config::SalesHandoffRunner, runTradeloomSalesHandoff},
      {&Config::SalesAccelerationRunner, runTradeloomSalesAcceleration},
      {&Config::SalesOutcomeGuideRunner, runTradeloomSalesOutcomeGuide},
      {&Config::SalesCallDayChecklistRunner, runTradeloomSalesCallDayChecklist},
      {&Config::CallsCleanupPlanRunner, runTradeloomCallsCleanupPlan},
      {&Config::OperatorSnapshotRunner, runTradeloomOperatorSnapshot},
  };
  for (const auto& [field, runner] : defaults) {
    if (!(cfg.*field)) cfg.*field = runner;
  }
  return Server(std::move(cfg));
}

std::optional<std::string> Server::handle(std::string_view rawBody) const {
  const json::Normalised body = json::normalise(rawBody);
  const auto req = decodeRequest(body.text);
  if (!req) return errorReply(std::nullopt, texts::kParseErrorCode, texts::kParseError);
  try {
    const std::string& m = req->method;
    if (m == "ping") return resultReply(req->id, "{}");
    if (m == "tools/call") {
      auto params = decodeToolCallParams(req->params);
      if (!params) return errorReply(req->id, texts::kInvalidParamsCode, texts::kInvalidParams);
      const Value envelope =
          callTool(Context::background(), params->name, params->arguments.is_null() ? nullptr : &params->arguments);
      std::string result;
      if (!json::append(result, envelope)) {
        result.clear();
        json::append(result, toolErrorResult(texts::kEncodeFailed));
      }
      return resultReply(req->id, result);
    }
    if (m == "tools/list") {
      if (toolsListResult_.empty()) {
        json::Ordered list = json::Ordered::object();
        list["tools"] = buildMCPTools(cfg_.OperatorTools, cfg_.Sandbox);
        toolsListResult_ = compactOrEmpty(list);
      }
      return resultReply(req->id, toolsListResult_);
    }
    if (m == "initialize") return resultReply(req->id, initializeResult_);
    if (m == "notifications/initialized") return std::nullopt;
    return errorReply(req->id, texts::kMethodNotFoundCode, texts::kMethodNotFound);
  } catch (const std::exception&) {
    return errorReply(req->id, texts::kInternalErrorCode, texts::kInternalError);
  }
}

Value Server::callTool(const Context& ctx, std::string_view name, const Value* args) const {
  try {
    if (isOperatorTool(name) && !cfg_.OperatorTools) {
      return toolErrorResult("tool " + goQuote(name) + " is not available on this server");
    }
    const commerce::Api api{cfg_.BaseURL, cfg_.APIKey, cfg_.HTTPClient};
    Result<Value> outcome = fail("");
    bool routed = false;

    for (const auto& t : readTools()) {
      if (t.name != name) continue;
      routed = true;
      std::string path(t.pathPrefix);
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
      for (const auto& t : operatorTools()) {
        if (t.name != name) continue;
        routed = true;
        outcome = (cfg_.*(t.runner))(ctx);
        break;
      }
    }
    if (!routed) {
      if (auto rec = commerce::ToolByName(name)) {
        routed = true;
        outcome = commerce::executeTool(ctx, api, args, *rec);
      }
    }
    if (!routed) return toolErrorResult(std::string(texts::kUnknownTool) + std::string(name));
    if (!outcome) return toolErrorResult(outcome.error().text);
    return toolSuccessResult(std::move(*outcome));
  } catch (const std::exception& e) {
    return toolErrorResult(std::string("internal error: ") + e.what());
  }
}

}  // namespace tl::mcp
