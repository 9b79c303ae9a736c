// The launcher driven as a client drives it: the built binary, its environment, standard
// streams and exit code.
#include <gtest/gtest.h>

#include "support/binaries.h"
#include "support/fake_http.h"
#include "support/process.h"

namespace tl {
namespace {

using test::FakeServer;
using test::runProcess;

using test::kServer;
// The full help text the server binary prints for -h and --help; the test compares whole output
// against it, so a change to the binary's help must be mirrored here byte for byte.
const std::string kHelp =
    "tradeloom-mcp \u2014 Tradeloom MCP server (stdio transport)\n"
    "\n"
    "Runs as an MCP stdio server; register it with your MCP client:\n"
    "  claude mcp add tradeloom -- /path/to/tradeloom-mcp            # zero-config read-only sandbox\n"
    "  claude mcp add tradeloom --env TRADELOOM_API_KEY=tl_live_xxx -- /path/to/tradeloom-mcp\n"
    "\n"
    "Environment:\n"
    "  TRADELOOM_API_KEY    optional \u2014 omit for a read-only sandbox; full key: "
    "https://tradeloom.example/bootstrap\n"
    "  TRADELOOM_BASE_URL   optional \u2014 defaults to https://api.tradeloom.example\n"
    "\n"
    "Docs: https://tradeloom.example/what-is-an-mcp-commerce-server\n"
    // The lines above as they always were; then the HTTP transport and the other settings.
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

// The first help or version switch among the arguments decides the output, and later ones are
// ignored; words it does not know, such as foo, --HELP and -version, are skipped. VERSION is
// printed as given, so " 1 " yields two spaces before the 1 and a trailing space.
TEST(Launcher, SwitchesFirstOneWins) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out;
  } cases[] = {
      {{"-h"}, {}, kHelp},
      {{"--help", "-v"}, {}, kHelp},
      {{"foo", "-v"}, {"VERSION=9.9.9"}, "tradeloom-mcp 9.9.9\n"},
      {{"-v", "-h"}, {"VERSION=9.9.9"}, "tradeloom-mcp 9.9.9\n"},
      {{"--version"}, {"VERSION= 1 "}, "tradeloom-mcp  1 \n"},
      {{"--HELP", "-version", "--version"}, {"VERSION=2"}, "tradeloom-mcp 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Help and version read no key and contact nothing, even with an unusable base URL.
    auto env = c.env;
    // Appended after each case's own variables, so every case also runs with a base URL that
    // nothing answers on.
    env.push_back("TRADELOOM_BASE_URL=http://127.0.0.1:1");
    const auto r = runProcess(kServer, c.args, env, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // Without VERSION the binary reports a built-in version starting with "0.1.0+"; the part after
  // the plus is checked only by length, against a seven-character example.
  const auto v = runProcess(kServer, {"-v"}, {}, "");
  EXPECT_TRUE(v.out.starts_with("tradeloom-mcp 0.1.0+")) << v.out;
  EXPECT_EQ(v.out.size(), std::string("tradeloom-mcp 0.1.0+0000000\n").size()) << v.out;
}

TEST(Launcher, ServesWithAConfiguredKeyAndPrintsOnlyFrames) {
  // With no input at all, the server starts, reaches end of input and exits 0 without writing to
  // either stream, even with --verbose.
  const auto empty = runProcess(kServer, {"--verbose"}, {"TRADELOOM_API_KEY=k"}, "");
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");

  const std::string ping = "{\"id\":2,\"method\":\"ping\",\"x\":\"...\"}";
  // The ping text, with its filler member, is exactly 34 bytes; this assert keeps it equal to the
  // Content-Length header written below.
  ASSERT_EQ(ping.size(), 34u);
  // One stream mixes both framings: a newline-ended initialize, a Content-Length frame, then
  // another line. The expected output shows that each reply uses its request's framing, with id 2
  // answered in a 36-byte frame.
  const auto r = runProcess(kServer, {}, {"TRADELOOM_API_KEY=k", "VERSION=9.9.9", "TRADELOOM_MCP_OPERATOR=1"},
                            "{\"id\":1,\"method\":\"initialize\"}\n"
                            "Content-Length: 34\r\n\r\n" +
                                ping + "{\"id\":3,\"method\":\"tools/list\"}\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{")) << r.out;
  EXPECT_NE(r.out.find(
                "\"serverInfo\":{\"name\":\"tradeloom-mcp\",\"version\":\"9.9.9\"}}}\n"
                "Content-Length: 36\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}{\"jsonrpc\":\"2.0\",\"id\":3,"),
            std::string::npos)
      << r.out;
  // In operator mode, tools/list also names the operator tools.
  EXPECT_NE(r.out.find("get_calls_cleanup_plan"), std::string::npos);
}

// Only the exact value 1 turns on operator mode; true, 01, a leading space and empty do not,
// judged by whether the sales dashboard tool is listed.
TEST(Launcher, OperatorModeOnlyForExactlyOne) {
  for (const auto& [value, listed] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {"true", false}, {"01", false}, {" 1", false}, {"", false}}) {
    SCOPED_TRACE(value);
    const auto r = runProcess(kServer, {}, {"TRADELOOM_API_KEY=k", "TRADELOOM_MCP_OPERATOR=" + value},
                              "{\"id\":1,\"method\":\"tools/list\"}\n");
    EXPECT_EQ(r.out.find("get_sales_dashboard") != std::string::npos, listed);
  }
}

TEST(Launcher, FramingErrorExitsOneWithItsTextOnStandardError) {
  // The second: the shipped frame bound, 64 MiB, refused from the header alone.
  const std::pair<std::string, std::string> cases[] = {
      {"   \n", "invalid frame header:    \n"},
      {"Content-Length: 67108865\r\n\r\n{}", "frame too large: Content-Length 67108865 exceeds 67108864 bytes\n"},
  };
  for (const auto& [input, err] : cases) {
    SCOPED_TRACE(err);
    // A valid ping comes first, so its reply is already on stdout when the bad frame ends the
    // process with exit code 1 and its text on stderr only.
    const auto r = runProcess(kServer, {}, {"TRADELOOM_API_KEY=k"}, "{\"id\":1,\"method\":\"ping\"}\n" + input);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
    EXPECT_EQ(r.err, err);
  }
}

// A key of only spaces counts as unset: the server asks the service for a sandbox key, sends it as
// X-API-Key on later calls, and never prints it on stdout.
TEST(Launcher, BlankKeyStartsInSandboxModeWithTheIssuedKey) {
  FakeServer api([](const test::SeenRequest& req, httplib::Response& res) {
    if (req.target == "/bootstrap/sandbox-key") {
      res.set_content(R"({"api_key":"tl_sandbox_abc"})", "application/json");
    } else {
      res.set_content(R"({"products":[]})", "application/json");
    }
  });
  // The base URL ends in a slash, yet the fake server still sees the exact bootstrap path, so the
  // extra slash does not reach the request path.
  const auto r = runProcess(
      kServer, {}, {"TRADELOOM_API_KEY=   ", "TRADELOOM_BASE_URL=" + api.url() + "/", "TRADELOOM_MCP_OPERATOR=1"},
      "{\"id\":1,\"method\":\"tools/list\"}\n"
      "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"search_products\"}}\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err,
            "tradeloom-mcp: no TRADELOOM_API_KEY set \u2014 started in READ-ONLY SANDBOX mode (demo catalog). For "
            "checkout, set a full key from https://tradeloom.example/bootstrap.\n");
  // Sandbox mode drops the checkout tools from the list, while the operator tools stay listed.
  EXPECT_EQ(r.out.find("create_checkout_session"), std::string::npos);
  EXPECT_NE(r.out.find("get_sales_dashboard"), std::string::npos);
  EXPECT_NE(r.out.find("\"isError\":false"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("tl_sandbox_abc"), std::string::npos);
  const auto seen = api.requests();
  // Exactly two requests: the key issue, then the product search carrying the issued key.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("X-API-Key"), "tl_sandbox_abc");
}

TEST(Launcher, SandboxFailureExitsOneBeforeReadingInput) {
  FakeServer api([](const test::SeenRequest&, httplib::Response& res) { res.status = 503; });
  const std::string tail =
      "Set TRADELOOM_API_KEY (get one at https://tradeloom.example/bootstrap) or check network/TRADELOOM_BASE_URL.\n";
  // The key issue fails with HTTP 503, so the process exits 1 before reading the ping; stdout
  // stays empty and stderr carries the HTTP status and the advice line.
  const auto r = runProcess(kServer, {}, {"TRADELOOM_BASE_URL=" + api.url()}, "{\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tradeloom-mcp: no TRADELOOM_API_KEY set and could not auto-issue a sandbox key: issue sandbox key: HTTP "
            "503\n" +
                tail);

  // A refused connection gives an error text that varies, so only the fixed prefix and the advice
  // tail are checked.
  const auto refused =
      runProcess(kServer, {}, {"TRADELOOM_BASE_URL=http://127.0.0.1:" + std::to_string(test::closedPort())}, "");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with(
      "tradeloom-mcp: no TRADELOOM_API_KEY set and could not auto-issue a sandbox key: issue sandbox key: "))
      << refused.err;
  EXPECT_TRUE(refused.err.ends_with(tail));
}

TEST(Launcher, ClosedOutputEndsWithAWriteErrorNotASignal) {
  // The client closes our standard output: the reply cannot be written.
  const auto r = runProcess("/bin/sh", {"-c", "exec \"$0\" >&-", kServer}, {"TRADELOOM_API_KEY=k"},
                            "{\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("write stdout: ")) << r.err;
}

TEST(Launcher, HelpOrVersionThatCannotBeWrittenExitsOne) {
  for (const std::string flag : {"--help", "--version"}) {
    SCOPED_TRACE(flag);
    // /dev/full makes every write fail with "No space left on device", which follows "write
    // stdout: "; $0 is the server and "$@" is the flag.
    const auto r = runProcess("/bin/sh", {"-c", "exec \"$0\" \"$@\" >/dev/full", kServer, flag}, {}, "");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "write stdout: No space left on device\n");
  }
}

// A header value comes from the environment (the API key) or from the commerce service (the
// checkout token); a line break in it would add header lines of the sender's choosing.
TEST(Launcher, HeaderValuesWithLineBreaksAreNeverSent) {
  // The fake service returns a checkout token holding CR LF and a header line, so the second half
  // tests a value that comes from the service rather than the environment.
  FakeServer api([](const test::SeenRequest& req, httplib::Response& res) {
    if (req.target == "/v1/account/checkout-access-tokens") {
      res.set_content("{\"token\":\"ctok\\r\\nX-Injected: token\"}", "application/json");
    } else {
      res.set_content("{}", "application/json");
    }
  });
  const std::string read = R"({"id":1,"method":"tools/call","params":{"name":"search_products"}})"
                           "\n";
  // CR LF, a bare LF and a bare CR are each refused before any request is sent; the refusal comes
  // back as a tool result with isError true, and the process still exits 0.
  for (const std::string key : {"k\r\nX-Injected: key", "k\nX-Injected: key", "k\rX-Injected: key"}) {
    SCOPED_TRACE(::testing::PrintToString(key));
    const auto r = runProcess(kServer, {}, {"TRADELOOM_API_KEY=" + key, "TRADELOOM_BASE_URL=" + api.url()}, read);
    EXPECT_EQ(r.exitCode, 0);
    const std::string text =
        R"(failed to build Tradeloom request: invalid value for header \"X-API-Key\": it holds a CR, LF or NUL byte)";
    EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":")" + text +
                         R"(","type":"text"}],"isError":true,"structuredContent":{"error":")" + text + "\"}}}\n");
  }
  // Across all three keys, no request reached the fake server.
  EXPECT_TRUE(api.requests().empty());

  // create_payment_intent first fetches a checkout token and then stops at building the next
  // request, because the token holds a line break.
  const auto checkout = runProcess(
      kServer, {}, {"TRADELOOM_API_KEY=k", "TRADELOOM_BASE_URL=" + api.url()},
      R"({"id":2,"method":"tools/call","params":{"name":"create_payment_intent","arguments":{"session_id":"cs_1"}}})"
      "\n");
  EXPECT_EQ(checkout.exitCode, 0);
  EXPECT_NE(checkout.out.find(R"("structuredContent":{"error":"failed to build Tradeloom request: invalid value for )"
                              R"(header \"X-Checkout-Token\": it holds a CR, LF or NUL byte"})"),
            std::string::npos)
      << checkout.out;
  EXPECT_EQ(checkout.out.find("X-Injected"), std::string::npos);
  const auto seen = api.requests();
  ASSERT_EQ(seen.size(), 1u);  // the token request only
  EXPECT_EQ(seen[0].target, "/v1/account/checkout-access-tokens");
  EXPECT_FALSE(seen[0].hasHeader("X-Injected"));
}

// Numbers beyond the range of a double are valid JSON: each message gets the answer its
// members call for, in either framing.
TEST(Launcher, OutOfRangeNumbersGetTheRightAnswer) {
  // search_product is not a tool name, so these calls get an unknown-tool result and not a
  // protocol error.
  const std::string unknownTool =
      R"("result":{"content":[{"text":"unknown tool: search_product","type":"text"}],"isError":true,)"
      R"("structuredContent":{"error":"unknown tool: search_product"}}})";
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", R"({"jsonrpc":"2.0","id":1e400,"result":{}})"},
      {R"({"id":2,"method":"ping","params":[1e400],"x":-1E+999})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      // Members of the params other than the name and the arguments are not read.
      {R"({"id":3,"method":"tools/call","params":{"name":"search_product","_meta":{"progressToken":1e400}}})",
       R"({"jsonrpc":"2.0","id":3,)" + unknownTool},
      {R"({"id":4,"method":"tools/call","params":{"name":"search_product","arguments":{"tiny":1e-400}}})",
       R"({"jsonrpc":"2.0","id":4,)" + unknownTool},
      {R"({"id":5,"method":"tools/call","params":{"name":"get_product","arguments":{"product_id":"p","n":1e400}}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"invalid tools/call params"}})"},
      {R"({"id":6,"method":"tools/call","params":{"name":1e400}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"invalid tools/call params"}})"},
      {R"({"id":7,"method":1e400})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC payload"}})"},
      {R"({"id":8,"method":"ping","x":[1e400,]})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC payload"}})"},
  };
  // Both framings are tried, each with every case in one session, and the expected text is built
  // in the same framing, so replies must come back in request order. Case 5 is refused as invalid
  // params, while a non-string method (case 7) or a trailing comma (case 8) gets -32700 with no id
  // in the reply.
  for (const bool lineFramed : {true, false}) {
    std::string in, want;
    for (const auto& c : cases) {
      in += lineFramed ? c.in + "\n" : "Content-Length: " + std::to_string(c.in.size()) + "\r\n\r\n" + c.in;
      want += lineFramed ? c.want + "\n" : "Content-Length: " + std::to_string(c.want.size()) + "\r\n\r\n" + c.want;
    }
    SCOPED_TRACE(lineFramed ? "line framed" : "header framed");
    // Port 9 on loopback is the base URL; the expected replies show that no case gets a network
    // answer.
    const auto r = runProcess(kServer, {}, {"TRADELOOM_API_KEY=k", "TRADELOOM_BASE_URL=http://127.0.0.1:9"}, in);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, want);
  }
}

}  // namespace
}  // namespace tl
