/*
 * Turns the command line and the process settings into one run: a help or version text, the MCP
 * server on standard input and output, or the Streamable HTTP server. launch checks the switches
 * first, then reads --http, the time budget and the auth mode, and fills an mcp::Config from the
 * environment. serveHttp validates the HTTP-only settings and wires the config, a pooled HTTP
 * client, a readiness probe and a key check into the serve options. In oauth mode, a sign-in store
 * opened under stateDirectory is shared with an auth server that the prepare hook builds once the
 * listening URL is known. Every failure is printed on standard error and becomes exit code 1.
 */
#include "app/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/context.h"
#include "base/http_pool.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/writer.h"
#include "build_constants.h"
#include "auth/server.h"
#include "commerce/key_check.h"
#include "commerce/reachability.h"
#include "commerce/sandbox.h"
#include "mcp/framing.h"
#include "mcp/http_server.h"
#include "mcp/http_service.h"
#include "ops/budget.h"

namespace tl::app {

namespace {

// A setting of the process, as it was at start.
std::optional<std::string> envValue(const char* name) {
  // An unset name stays nullopt, which is distinct from a name set to an empty value.
  const auto v = Settings::process()->get(name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Writes to standard error; there is nowhere left to report its failure.
void printError(std::string_view s) { FdWriter(STDERR_FILENO, "stderr").write(s); }

// Writes the help or version text; a text that cannot be written is a failure.
int printOut(std::string_view s) {
  FdWriter out(STDOUT_FILENO, "stdout");
  out.write(s);
  // The failure is checked after the write, so help or version text sent to a closed stdout still
  // ends with exit code 1 and a note on stderr.
  if (const auto& failed = out.failure()) {
    printError(failed->text + "\n");
    return 1;
  }
  return 0;
}

// Where the OAuth mode keeps its state: TRADELOOM_MCP_STATE_DIR, else tradeloom-mcp under the
// user's XDG state directory ($XDG_STATE_HOME, else ~/.local/state), made with mode 0700.
Result<std::string> stateDirectory() {
  // An explicit, non-empty directory is returned as given, without creating it or checking its
  // mode.
  if (auto dir = envValue("TRADELOOM_MCP_STATE_DIR"); dir && !dir->empty()) return *dir;
  std::string base = envValue("XDG_STATE_HOME").value_or("");
  // A relative XDG_STATE_HOME is ignored like an unset one, and the path falls back to HOME.
  if (base.empty() || base[0] != '/') {
    const std::string home = envValue("HOME").value_or("");
    if (home.empty()) return fail("no TRADELOOM_MCP_STATE_DIR, XDG_STATE_HOME or HOME to keep the sign-in state in");
    base = home + "/.local/state";
  }
  // The parents as mkdir -p makes them, the state directory itself private.
  for (size_t at = base.find('/', 1); at != std::string::npos; at = base.find('/', at + 1)) {
    ::mkdir(base.substr(0, at).c_str(), 0755);
  }
  // Errors while making the parents are ignored; only this last mkdir counts, and an existing
  // directory is accepted whatever its mode. For HOME=/home/u, the loop tries /home, /home/u and
  // /home/u/.local with 0755, this call makes /home/u/.local/state with 0700, and the result is
  // /home/u/.local/state/tradeloom-mcp.
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return fail(base + ": " + std::strerror(errno));
  return base + "/tradeloom-mcp";
}

// The resolved auth choice, which is true only for the mode oauth.
struct AuthMode {
  bool oauth = false;
};

// "--auth MODE" / "--auth=MODE", else TRADELOOM_MCP_AUTH: "oauth", or "none" (the default).
Result<AuthMode> authOption(const std::vector<std::string_view>& args) {
  std::optional<std::string> mode;
  // Later matches overwrite earlier ones, so the last --auth wins; the environment is read only
  // when no option is given.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("--auth=")) mode = std::string(args[i].substr(7));
    if (args[i] != "--auth") continue;
    // A bare --auth as the last argument has no value to take, so it fails.
    if (i + 1 == args.size()) return fail("--auth needs a mode (oauth)");
    mode = std::string(args[i + 1]);
  }
  if (!mode) mode = envValue("TRADELOOM_MCP_AUTH").value_or("");
  if (*mode == "oauth") return AuthMode{true};
  // Matching is exact and case-sensitive, so "OAuth" is refused; an empty or unset value means
  // none.
  if (mode->empty() || *mode == "none") return AuthMode{false};
  return fail("--auth / TRADELOOM_MCP_AUTH: " + goQuote(*mode) + " is not a mode (oauth or none)");
}

// The Streamable HTTP transport: the same server for every session, each session with its own
// key (see mcp/http_transport.h). Standard input is not read.
int serveHttp(std::string_view value, mcp::Config cfg, AuthMode authMode) {
  // Each setting is validated in turn, and any failure returns 1 before anything listens.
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
  // The access log: one line per request unless turned off.
  mcp::AccessLogMode accessLog = mcp::AccessLogMode::kRequests;
  // The value is trimmed but compared case-sensitively; an empty value or "requests" keeps the
  // per-request log.
  if (const std::string mode(trimSpace(envValue("TRADELOOM_MCP_LOG").value_or(""))); mode == "off") {
    accessLog = mcp::AccessLogMode::kOff;
  } else if (!mode.empty() && mode != "requests") {
    printError("tradeloom-mcp: TRADELOOM_MCP_LOG: " + goQuote(mode) + " is not a mode (off or requests)\n");
    return 1;
  }
  auto metricsAllowed = mcp::parseAddresses(envValue("TRADELOOM_MCP_METRICS_ALLOW").value_or(""));
  if (!metricsAllowed) {
    printError("tradeloom-mcp: TRADELOOM_MCP_METRICS_ALLOW: " + metricsAllowed.error().text + "\n");
    return 1;
  }
  std::string publicURL;
  std::shared_ptr<auth::Store> store;
  // Only in oauth mode is a public URL resolved and the sign-in store opened; otherwise store
  // stays null and no auth server is made.
  if (authMode.oauth) {
    // The issuer and resource must be the URL clients use; only on loopback (tests, a local
    // client) can the server name it itself.
    if (auto url = envValue("TRADELOOM_MCP_PUBLIC_URL"); url && !trimSpace(*url).empty()) {
      auto parsed = auth::parsePublicURL(*url);
      if (!parsed) {
        printError("tradeloom-mcp: TRADELOOM_MCP_PUBLIC_URL: " + parsed.error().text + "\n");
        return 1;
      }
      publicURL = std::move(*parsed);
    } else if (!address->loopback) {
      printError("tradeloom-mcp: --auth oauth on " + address->host +
                 " needs TRADELOOM_MCP_PUBLIC_URL, the URL clients use (https://HOST)\n");
      return 1;
    }
    auto dir = stateDirectory();
    // A failed state directory takes the same error path as a failed store open, so both are
    // reported as sign-in state errors.
    auto opened = dir ? auth::openSqliteStore(*dir) : Result<std::unique_ptr<auth::Store>>(std::unexpected(dir.error()));
    if (!opened) {
      printError("tradeloom-mcp: sign-in state: " + opened.error().text + "\n");
      return 1;
    }
    store = std::move(*opened);
  }
  // Off loopback this only warns, and serving still goes ahead.
  if (!address->loopback) {
    printError("tradeloom-mcp: warning: listening on " + address->host +
               ", not a loopback address: API keys travel in clear text unless a TLS proxy fronts this server\n");
  }
  mcp::HttpServeOptions opts;
  opts.address = *address;
  opts.endpoint.loopback = address->loopback;
  opts.endpoint.allowedOrigins = std::move(*origins);
  opts.endpoint.log = [](std::string_view line) { printError("tradeloom-mcp: " + std::string(line) + "\n"); };
  // The pooled client is set on cfg before readyCheck captures cfg.HTTPClient and before cfg is
  // moved into the endpoint, so the readiness probe and the key check use this same client.
  cfg.HTTPClient = http::newPooledClient([] { return http::newClient(http::kDefaultTimeout); });
  opts.accessLog = accessLog;
  opts.metricsAllowed = std::move(*metricsAllowed);
  opts.readyCheck = [base = cfg.BaseURL, client = cfg.HTTPClient](const Context& ctx) {
    const auto r = commerce::CheckReachable(ctx, base, client);
    // An answered probe gives an empty reason, which marks the server ready; otherwise the probe's
    // reason and detail are passed on.
    return mcp::ReadyCheck{r.answered ? std::string() : r.reason, r.detail};
  };
  // cfg is moved-from after this line, so the later hooks read the config through endpoint.base.
  opts.endpoint.base = std::move(cfg);
  opts.onListening = [](std::string_view url) { printError("tradeloom-mcp: listening on " + std::string(url) + "\n"); };
  opts.onNotice = [](std::string_view line) { printError("tradeloom-mcp: " + std::string(line) + "\n"); };
  if (store) {
    // Made once the port is known: on loopback without a public URL, the server's own URL.
    opts.prepare = [store, publicURL](mcp::HttpOptions& endpoint, std::string_view url) {
      auth::AuthOptions a;
      a.publicURL = publicURL.empty() ? std::string(url.substr(0, url.size() - 4)) : publicURL;  // less "/mcp"
      a.store = store;
      // The check copies the base URL, the client and the time budget out of the endpoint, so each
      // sign-in key check runs under the same budget as one tool call.
      a.checkKey = [base = endpoint.base.BaseURL, client = endpoint.base.HTTPClient,
                    budget = endpoint.base.TimeBudget](const Context& ctx, const std::string& key) {
        switch (commerce::CheckAPIKey(ctx.withBudget(budget), base, client, key)) {
          case commerce::KeyVerdict::kAccepted:
            return auth::KeyCheck::kAccepted;
          case commerce::KeyVerdict::kRefused:
            return auth::KeyCheck::kRefused;
          case commerce::KeyVerdict::kUnreachable:
            break;
        }
        // kUnreachable, and any value outside the three cases, is reported as unreachable rather
        // than as accepted or refused.
        return auth::KeyCheck::kUnreachable;
      };
      a.originAllowed = [origins = endpoint.allowedOrigins](std::string_view origin) {
        // The request's origin is lowercased and must then equal one of the configured origins
        // exactly.
        return std::find(origins.begin(), origins.end(), asciiLower(origin)) != origins.end();
      };
      a.log = [](std::string_view line) { printError("tradeloom-mcp: " + std::string(line) + "\n"); };
      endpoint.oauth = std::make_shared<auth::AuthServer>(std::move(a));
    };
  }
  auto served = mcp::ServeHttp(std::move(opts));
  if (!served) {
    printError("tradeloom-mcp: " + served.error().text + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

// What the help adds after its first lines: the HTTP transport and the settings beyond the two
// above (the README has the whole story).
constexpr std::string_view kMoreHelp =
    "\n"
    "Streamable HTTP, for remote agents and hosted platforms (see the README):\n"
    "  tradeloom-mcp --http [HOST:]PORT [--auth oauth]\n"
    "  TRADELOOM_MCP_ALLOWED_ORIGINS   browser origins let in besides the loopback ones, comma-separated\n"
    "  TRADELOOM_MCP_AUTH              oauth (same as --auth oauth): clients sign in with OAuth 2.1; the person\n"
    "                                  enters the API key once in a browser and it stays with the server\n"
    "  TRADELOOM_MCP_PUBLIC_URL        with oauth: the URL clients use (https://HOST); needed off loopback\n"
    "  TRADELOOM_MCP_STATE_DIR         with oauth: where sign-ins are kept (default $XDG_STATE_HOME or\n"
    "                                  ~/.local/state, then tradeloom-mcp)\n"
    "  TRADELOOM_MCP_LOG               requests (default): one JSON line per HTTP request on stderr; off\n"
    "  TRADELOOM_MCP_METRICS_ALLOW     addresses besides local clients that may read /metrics, comma-separated\n"
    "  Probes: GET /healthz (liveness), /readyz (the commerce service answers), /metrics (Prometheus)\n"
    "\n"
    "More settings:\n"
    "  TRADELOOM_TIME_BUDGET_SECONDS   one tool call's time budget, 1 to 3600 seconds (default 30)\n"
    "  TRADELOOM_MCP_OPERATOR          1 serves the operator tools (stdio, and local HTTP sessions)\n"
    "  VERSION                         the version reported to clients\n";

// Returns at the first --http, so any later one is ignored. "--http 8080" gives "8080", and
// "--http=" with nothing after it gives an empty value rather than an error.
Result<std::optional<std::string>> httpOption(const std::vector<std::string_view>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("--http=")) return std::string(args[i].substr(7));
    if (args[i] != "--http") continue;
    if (i + 1 == args.size()) return fail("--http needs [HOST:]PORT");
    return std::string(args[i + 1]);
  }
  return std::nullopt;
}

// An argument at any position counts, even one meant as another option's value: "--http -h" shows
// the help, and "--version --help" prints the version.
Switch scanArguments(const std::vector<std::string_view>& args) {
  for (const auto a : args) {
    if (a == "-h" || a == "--help") return Switch::kHelp;
    if (a == "-v" || a == "--version") return Switch::kVersion;
  }
  return Switch::kServe;
}

// Joins the stdio usage, built with the website and default base URL from the build constants, to
// kMoreHelp.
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
  t.append(kMoreHelp);
  return t;
}

// An empty VERSION counts as unset, so VERSION= still reports the build version.
std::string resolveVersion(const std::optional<std::string>& version) {
  if (version && !version->empty()) return *version;
  return build::BuildVersion;
}

int launch(const std::vector<std::string_view>& args) {
  // Help and version return before any other option or setting is checked, so a bad --auth or time
  // budget never blocks them.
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
  // Only the exact text 1 turns the operator tools on; values such as true or yes leave them off.
  cfg.OperatorTools = envValue("TRADELOOM_MCP_OPERATOR").value_or("") == "1";
  // The time budget is validated here for both transports, and a bad value stops the launch before
  // anything is served.
  auto budget = ops::parseTimeBudget(envValue(std::string(ops::kTimeBudgetVariable).c_str()));
  if (!budget) {
    printError("tradeloom-mcp: " + budget.error().text + "\n");
    return 1;
  }
  cfg.TimeBudget = *budget;
  const auto authMode = authOption(args);
  if (!authMode) {
    printError("tradeloom-mcp: " + authMode.error().text + "\n");
    return 1;
  }
  // The auth mode is parsed before the transport is chosen, so an invalid mode fails even without
  // --http.
  if (*http) return serveHttp(**http, std::move(cfg), *authMode);
  if (authMode->oauth) {
    printError("tradeloom-mcp: --auth oauth needs --http: the stdio transport takes its key from the environment\n");
    return 1;
  }

  const Context ctx = Context::background();
  // A key made only of whitespace counts as missing, and a sandbox key is requested with
  // cfg.BaseURL to take its place.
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
    // Marks the config as running on an issued sandbox key, which the notice below calls
    // read-only.
    cfg.Sandbox = true;
    std::string notice =
        "tradeloom-mcp: no TRADELOOM_API_KEY set \u2014 started in READ-ONLY SANDBOX mode (demo catalog). For "
        "checkout, set a full key from ";
    notice.append(build::WebsiteOrigin).append("/bootstrap.\n");
    printError(notice);
  }

  // Standard input and output carry the MCP stream, which is why every notice above goes to
  // stderr.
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
