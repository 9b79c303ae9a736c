#include "app/launcher.h"

#include <unistd.h>

#include <cstdlib>

#include "base/context.h"
#include "base/http_pool.h"
#include "base/text.h"
#include "base/writer.h"
#include "build_constants.h"
#include "commerce/sandbox.h"
#include "mcp/framing.h"
#include "mcp/http_server.h"
#include "ops/budget.h"

namespace tl::app {

namespace {

std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Writes to standard error; there is nowhere left to report its failure.
void printError(std::string_view s) { FdWriter(STDERR_FILENO, "stderr").write(s); }

// Writes the help or version text; a text that cannot be written is a failure.
int printOut(std::string_view s) {
  FdWriter out(STDOUT_FILENO, "stdout");
  out.write(s);
  if (const auto& failed = out.failure()) {
    printError(failed->text + "\n");
    return 1;
  }
  return 0;
}

// The Streamable HTTP transport: the same server for every session, each session with its own
// key (see mcp/http_transport.h). Standard input is not read.
int serveHttp(std::string_view value, mcp::Config cfg) {
  auto address = mcp::parseListenAddress(value);
  if (!address) {
    printError("tradeloom-mcp: --http: " + address.error().text + "\n");
    return 1;
  }
  // The operator reports read the operator's own database and files with the server's
  // settings: they are for the local user only.
  if (cfg.OperatorTools && !address->loopback) {
    printError("tradeloom-mcp: operator mode (TRADELOOM_MCP_OPERATOR=1) is served only on a loopback address, not on " +
               address->host + "\n");
    return 1;
  }
  auto origins = mcp::parseOrigins(envValue("TRADELOOM_MCP_ALLOWED_ORIGINS").value_or(""));
  if (!origins) {
    printError("tradeloom-mcp: TRADELOOM_MCP_ALLOWED_ORIGINS: " + origins.error().text + "\n");
    return 1;
  }
  if (!address->loopback) {
    printError("tradeloom-mcp: warning: listening on " + address->host +
               ", not a loopback address: API keys travel in clear text unless a TLS proxy fronts this server\n");
  }
  mcp::HttpServeOptions opts;
  opts.address = *address;
  opts.endpoint.loopback = address->loopback;
  opts.endpoint.allowedOrigins = std::move(*origins);
  opts.endpoint.log = [](std::string_view line) { printError("tradeloom-mcp: " + std::string(line) + "\n"); };
  cfg.HTTPClient = http::newPooledClient([] { return http::newClient(http::kDefaultTimeout); });
  opts.endpoint.base = std::move(cfg);
  opts.onListening = [](std::string_view url) { printError("tradeloom-mcp: listening on " + std::string(url) + "\n"); };
  opts.onNotice = [](std::string_view line) { printError("tradeloom-mcp: " + std::string(line) + "\n"); };
  auto served = mcp::ServeHttp(std::move(opts));
  if (!served) {
    printError("tradeloom-mcp: " + served.error().text + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

Result<std::optional<std::string>> httpOption(const std::vector<std::string_view>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("--http=")) return std::string(args[i].substr(7));
    if (args[i] != "--http") continue;
    if (i + 1 == args.size()) return fail("--http needs [HOST:]PORT");
    return std::string(args[i + 1]);
  }
  return std::nullopt;
}

Switch scanArguments(const std::vector<std::string_view>& args) {
  for (const auto a : args) {
    if (a == "-h" || a == "--help") return Switch::kHelp;
    if (a == "-v" || a == "--version") return Switch::kVersion;
  }
  return Switch::kServe;
}

std::string helpText() {
  std::string t;
  t.append("tradeloom-mcp \u2014 Tradeloom MCP server (stdio transport)\n");
  t.append("\n");
  t.append("Runs as an MCP stdio server; register it with your MCP client:\n");
  t.append("  claude mcp add tradeloom -- /path/to/tradeloom-mcp            # zero-config read-only sandbox\n");
  t.append("  claude mcp add tradeloom --env TRADELOOM_API_KEY=tl_live_xxx -- /path/to/tradeloom-mcp\n");
  t.append("\n");
  t.append("Environment:\n");
  t.append("  TRADELOOM_API_KEY    optional \u2014 omit for a read-only sandbox; full key: ")
      .append(build::WebsiteOrigin)
      .append("/bootstrap\n");
  t.append("  TRADELOOM_BASE_URL   optional \u2014 defaults to ").append(build::DefaultAPIBaseURL).append("\n");
  t.append("\n");
  t.append("Docs: ").append(build::WebsiteOrigin).append("/what-is-an-mcp-commerce-server\n");
  return t;
}

std::string resolveVersion(const std::optional<std::string>& version) {
  if (version && !version->empty()) return *version;
  return build::BuildVersion;
}

int launch(const std::vector<std::string_view>& args) {
  switch (scanArguments(args)) {
    case Switch::kHelp:
      return printOut(helpText());
    case Switch::kVersion:
      return printOut("tradeloom-mcp " + resolveVersion(envValue("VERSION")) + "\n");
    case Switch::kServe:
      break;
  }

  const auto http = httpOption(args);
  if (!http) {
    printError("tradeloom-mcp: " + http.error().text + "\n");
    return 1;
  }

  mcp::Config cfg;
  cfg.BaseURL = envValue("TRADELOOM_BASE_URL").value_or("");
  cfg.APIKey = envValue("TRADELOOM_API_KEY").value_or("");
  cfg.Version = resolveVersion(envValue("VERSION"));
  cfg.OperatorTools = envValue("TRADELOOM_MCP_OPERATOR").value_or("") == "1";
  auto budget = ops::parseTimeBudget(envValue(std::string(ops::kTimeBudgetVariable).c_str()));
  if (!budget) {
    printError("tradeloom-mcp: " + budget.error().text + "\n");
    return 1;
  }
  cfg.TimeBudget = *budget;
  if (*http) return serveHttp(**http, std::move(cfg));

  const Context ctx = Context::background();
  if (trimSpace(cfg.APIKey).empty()) {
    auto key = commerce::IssueSandboxKey(ctx, cfg.BaseURL, nullptr);
    if (!key) {
      std::string msg = "tradeloom-mcp: no TRADELOOM_API_KEY set and could not auto-issue a sandbox key: ";
      msg.append(key.error().text).append("\n");
      msg.append("Set TRADELOOM_API_KEY (get one at ")
          .append(build::WebsiteOrigin)
          .append("/bootstrap) or check network/TRADELOOM_BASE_URL.\n");
      printError(msg);
      return 1;
    }
    cfg.APIKey = std::move(*key);
    cfg.Sandbox = true;
    std::string notice =
        "tradeloom-mcp: no TRADELOOM_API_KEY set \u2014 started in READ-ONLY SANDBOX mode (demo catalog). For "
        "checkout, set a full key from ";
    notice.append(build::WebsiteOrigin).append("/bootstrap.\n");
    printError(notice);
  }

  mcp::FdInput in(STDIN_FILENO);
  FdWriter out(STDOUT_FILENO, "stdout");
  auto served = mcp::ServeStdio(ctx, in, out, std::move(cfg));
  if (!served) {
    printError(served.error().text + "\n");
    return 1;
  }
  return 0;
}

}  // namespace tl::app
