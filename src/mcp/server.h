// The MCP server: its configuration, the normalised Server built from it, and the
// dispatcher that turns one JSON-RPC message into at most one reply.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace tl::mcp {

// An operator tool runner: runs one operator command in process and returns its result
// object, or fails with the text the tool reports.
using Runner = std::function<Result<json::Value>(const Context&)>;

struct Config {
  std::string BaseURL;
  std::string APIKey;
  std::string Version;
  bool OperatorTools = false;
  bool Sandbox = false;
  // The checkout tools are neither listed nor run (an OAuth sign-in granted the catalogue
  // scope only); the key is a real one, so the sandbox's texts do not apply.
  bool CatalogueOnly = false;
  // A session of the HTTP transport whose client is not local (another address, or through a
  // proxy): a sandbox session's instructions say that the session, not the server, has no key.
  bool RemoteSession = false;
  // The server serves the operator tools, but not to this session (its client is not local):
  // a call of one says so instead of calling it unknown to the server.
  bool OperatorToolsLocalOnly = false;
  // The time budget of one tool call: all its HTTP, database and child-process waits
  // together. Zero takes the operator command set's default.
  std::chrono::milliseconds TimeBudget{0};
  // The largest tool call reply, in bytes; zero takes the frame bound (kMaxFrameBytes), the
  // most the server itself would read as one message. A larger result becomes a tool error.
  size_t MaxReplyBytes = 0;
  std::shared_ptr<http::Client> HTTPClient;
  // Runners that stand in for an operator tool's own, by tool name (the tests' and the fuzz
  // targets' fixed reports); a tool not named here runs its row of the operator tool table.
  std::map<std::string, Runner, std::less<>> OperatorRunners;
};

// What became of one message, for the HTTP transport's metrics and log.
struct Outcome {
  bool rpcError = false;     // the reply is a JSON-RPC error
  bool toolError = false;    // a tool call whose result is an error
  bool budgetSpent = false;  // a tool call that used up its time budget
};

class Server {
 public:
  // The normalised configuration; fixed for the life of the server.
  const Config& config() const { return cfg_; }

  // Dispatches one frame body. Returns the compact reply, or none for
  // "notifications/initialized". Never fails: every problem is a JSON-RPC error reply.
  // A tool call runs with `ctx` (the HTTP transport's, which its shutdown cancels). Safe to
  // call from several threads at once.
  // With `outcome`, tells what became of the message there. `beforeToolCall`, when set, is
  // called before a tool is run (a transport that holds replies back sends them then); when
  // it returns false (they could not be sent), the tool is not run and there is no reply.
  std::optional<std::string> handle(std::string_view body, const Context& ctx = Context::background(),
                                    Outcome* outcome = nullptr,
                                    const std::function<bool()>& beforeToolCall = nullptr) const;

  // Serves "tools/call": routes by name and returns the tool result envelope.
  json::Value callTool(const Context& ctx, std::string_view name, const json::Value* args) const;

 private:
  friend Result<Server> New(Config cfg);
  explicit Server(Config cfg);

  Config cfg_;
  // The replies that depend on the configuration alone, written once: the
  // "initialize" result at start, the "tools/list" result when first asked for (start-up,
  // which a client waits for on every launch, does not pay for the catalogue). Written once
  // under its flag, so that concurrent first requests build it once; shared by copies.
  struct LazyText {
    std::once_flag once;
    std::string text;
  };
  std::string initializeResult_;
  std::shared_ptr<LazyText> toolsListResult_ = std::make_shared<LazyText>();
};

// Builds a Server from a normalised copy of `cfg`: base URL trimmed of white space and
// trailing "/" (DefaultAPIBaseURL when empty), API key trimmed, version "dev" when empty,
// an HTTP client with the 20-second limit when none is set, the default time budget and the
// frame bound as the reply bound when none is set. Fails with
// "TRADELOOM_API_KEY is required" when the key is blank.
Result<Server> New(Config cfg);

// The tool result envelopes.
json::Value toolSuccessResult(json::Value result);
json::Value toolErrorResult(std::string_view text);

}  // namespace tl::mcp
