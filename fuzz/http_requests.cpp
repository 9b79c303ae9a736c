// The HTTP transport's request handling: method, path, headers and body handed to the
// endpoint as the HTTP server hands them over, several requests per input so that sessions
// carry from one to the next. Each request is a line "METHOD PATH", header lines "Name: value",
// an empty line and the body, up to a line "----"; "$SESSION" in a header value stands for the
// session id the last "initialize" got. The first byte chooses a loopback or another address,
// operator mode and the client's address (this machine or another). Every answer must be one
// of the transport's statuses with a well-formed JSON-RPC body (none for 202 and 204), header
// values without CR or LF, and session ids of 32 hex digits; a request that the checks on its
// header block refuse is refused with the same status when handled whole.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "mcp/catalogue.h"
#include "mcp/http_transport.h"
#include "support.h"

namespace {

using tl::fuzz::check;

tl::mcp::HttpOptions options(bool loopback, bool operatorTools) {
  tl::mcp::HttpOptions o;
  o.base.BaseURL = std::string(tl::fuzz::kBaseURL);
  o.base.APIKey = loopback ? "tl_fuzz_key" : "";
  o.base.Version = "fuzz";
  o.base.OperatorTools = operatorTools;
  o.base.HTTPClient = std::make_shared<tl::fuzz::MemoryClient>();
  const tl::mcp::Runner fixed = [](const tl::Context&) -> tl::Result<tl::json::Value> {
    return tl::json::Value{{"report", {{"ok", true}}}};
  };
  for (const auto& t : tl::mcp::operatorTools()) o.base.OperatorRunners[std::string(t.name)] = fixed;
  o.loopback = loopback;
  o.issueSandboxKey = [](const tl::Context&) -> tl::Result<std::string> { return std::string("tl_fuzz_sandbox"); };
  o.maxSessions = 4;  // small, so that inputs reach the bounds
  o.maxSessionsPerAddress = 3;
  o.maxKeylessSessions = 2;
  return o;
}

std::string_view cutLine(std::string_view& s) {
  const size_t nl = s.find('\n');
  const std::string_view line = s.substr(0, nl);
  s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  return line;
}

void checkResponse(const tl::mcp::HttpResponse& r) {
  static const std::set<int> statuses = {200, 202, 204, 400, 401, 403, 404, 405, 406, 413, 415, 429, 502, 503};
  check(statuses.contains(r.status), "a status of the transport", std::to_string(r.status));
  for (const auto& [name, value] : r.headers) {
    check(value.find_first_of("\r\n") == std::string::npos, "header values hold no CR or LF", value);
    if (name == "Mcp-Session-Id") {
      check(value.size() == 32 && value.find_first_not_of("0123456789abcdef") == std::string::npos,
            "a session id is 32 hex digits", value);
    }
  }
  if (r.status == 202 || r.status == 204) {
    check(r.body.empty(), "no body with 202 and 204", r.body);
  } else {
    tl::fuzz::checkReply(r.body);
  }
  // The status follows the dispatcher's verdict: its parse error is always a 400, and a 200
  // never carries it.
  const bool parseError = r.body.find("\"code\":-32700") != std::string::npos;
  check(!parseError || r.status == 400, "the parse error goes out with 400", std::to_string(r.status));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool loopback = (data[0] & 1) == 0;
  tl::mcp::HttpEndpoint endpoint(options(loopback, (data[0] & 2) != 0));
  const std::string peer = (data[0] & 4) != 0 ? "127.0.0.1" : "192.0.2.1";
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string session;
  for (int n = 0; n < 16 && !rest.empty(); ++n) {
    tl::mcp::HttpRequest req;
    const std::string_view first = cutLine(rest);
    const size_t sp = first.find(' ');
    req.method = std::string(first.substr(0, sp));
    req.path = sp == std::string_view::npos ? "" : std::string(first.substr(sp + 1));
    while (!rest.empty()) {
      const std::string_view line = cutLine(rest);
      if (line.empty()) break;
      const size_t colon = line.find(':');
      std::string value(colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1));
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (value == "$SESSION") value = session;
      req.headers.emplace_back(std::string(line.substr(0, colon)), std::move(value));
    }
    const size_t end = rest.find("\n----\n");
    req.body = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 6);
    req.peer = peer;
    const auto screened = endpoint.screen(req);
    const tl::mcp::HttpResponse r = endpoint.handle(req, tl::Context::background());
    checkResponse(r);
    if (!screened) {
      checkResponse(screened.error());
      check(r.status == screened.error().status, "the header checks and the whole request agree",
            std::to_string(screened.error().status) + " then " + std::to_string(r.status));
    }
    tl::mcp::clientAddress(req);
    for (const auto& [name, value] : r.headers) {
      if (name == "Mcp-Session-Id") session = value;
    }
  }
  return 0;
}
