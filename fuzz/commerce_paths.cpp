// The path and query building of the commerce calls: a tool picked by the first byte, its
// id and query arguments cut from the rest of the input (fields split at NUL bytes), called
// through the server with a client that records each request. No value may change the shape
// of a request: the id stays one path segment below the tool's fixed path and decodes back
// to the trimmed argument; every query key is one the tool reads and every value decodes
// back to its trimmed argument; nothing outside the URL's safe characters is sent as is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "commerce/checkout_tools.h"
#include "mcp/catalogue.h"
#include "support.h"

namespace {

using tl::fuzz::check;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // the encoders write upper-case digits only
}

// Decodes %XX (and "+" as a space when `plusIsSpace`); fails the run on a malformed escape.
std::string decode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      check(i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0, "percent escape is whole", s);
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool safeInURL(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~%/$&+:=@?").find(static_cast<char>(c)) != std::string_view::npos;
}

// A JSON string literal holding these bytes as a client would send them: control characters
// escaped, everything else as is (the reader replaces invalid UTF-8).
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') {
      static const char kHex[] = "0123456789abcdef";
      out.append("\\u00").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

struct Target {
  std::string name;
  std::string idKey;               // empty: no id in the path
  std::string before, after;       // the fixed path around the id segment
  std::vector<std::string> query;  // the keys the tool reads
};

std::vector<Target> targets() {
  std::vector<Target> out;
  for (const auto& t : tl::mcp::readTools()) {
    Target x{std::string(t.name), std::string(t.idKey), std::string(t.pathPrefix), std::string(t.pathSuffix), {}};
    for (auto k : t.queryKeys) x.query.emplace_back(k);
    out.push_back(std::move(x));
  }
  for (const auto& t : tl::commerce::CanonicalTools()) {
    const size_t at = t.PathTemplate.find("{sessionID}");
    if (at == std::string::npos) {
      out.push_back({t.Name, "", t.PathTemplate, "", {}});
    } else {
      out.push_back({t.Name, "session_id", t.PathTemplate.substr(0, at), t.PathTemplate.substr(at + 11), {}});
    }
  }
  return out;
}

void checkRequest(const Target& t, const std::string& url, const std::string& id,
                  const std::vector<std::pair<std::string, std::string>>& given) {
  for (const char c : url) check(safeInURL(static_cast<unsigned char>(c)), "URL holds only safe characters", url);
  const std::string base(tl::fuzz::kBaseURL);
  check(url.starts_with(base + t.before), "URL starts with the tool's fixed path", url);
  const size_t q = url.find('?');
  const std::string path = url.substr(0, q);
  const std::string query = q == std::string::npos ? "" : url.substr(q + 1);
  std::string segment = path.substr(base.size() + t.before.size());
  check(segment.ends_with(t.after), "path ends with the tool's fixed tail", url);
  segment.resize(segment.size() - t.after.size());
  if (t.idKey.empty()) {
    check(segment.empty(), "no segment where the tool has no id", url);
  } else {
    check(segment.find('/') == std::string::npos && segment.find('?') == std::string::npos,
          "the id stays one path segment", url);
    check(decode(segment, false) == std::string(tl::trimSpace(id)), "the segment decodes to the id", url);
    // A "." or ".." segment would be routed elsewhere by anything that normalises paths.
    check(segment != "." && segment != "..", "the id is never a dot segment", url);
  }
  // Query pairs: keys the tool reads, values that decode to the trimmed arguments.
  size_t pos = 0;
  while (pos < query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    check(eq != std::string::npos && pair.find('=', eq + 1) == std::string::npos, "one = per query pair", url);
    const std::string key = pair.substr(0, eq);
    bool found = false;
    for (const auto& [k, v] : given) {
      if (k != key) continue;
      found = true;
      check(decode(pair.substr(eq + 1), true) == std::string(tl::trimSpace(v)), "query value decodes to the argument",
            url);
    }
    check(found, "query key is one the tool reads", url);
    pos = amp + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Target> all = targets();
  static auto client = std::make_shared<tl::fuzz::MemoryClient>();
  static const tl::mcp::Server server = tl::fuzz::memoryServer(client, false, false);
  if (size == 0) return 0;
  const Target& t = all[data[0] % all.size()];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> fields;
  while (true) {
    const size_t nul = rest.find('\0');
    fields.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  // The arguments as JSON text, then read as the server reads a request.
  std::string args = "{";
  std::vector<std::pair<std::string, std::string>> given;
  size_t next = 0;
  if (!t.idKey.empty()) args.append(literal(t.idKey)).append(":").append(literal(fields[next++]));
  for (const auto& k : t.query) {
    if (next >= fields.size()) break;
    given.emplace_back(k, fields[next]);
    if (args.size() > 1) args.push_back(',');
    args.append(literal(k)).append(":").append(literal(fields[next++]));
  }
  args.push_back('}');
  auto parsed = tl::json::parse(args);
  check(parsed.has_value(), "arguments parse", args);
  // What the server sees after reading: invalid UTF-8 replaced.
  std::string id;
  if (!t.idKey.empty()) id = (*parsed)[t.idKey].get<std::string>();
  for (auto& [k, v] : given) v = (*parsed)[k].get<std::string>();

  client->sent.clear();
  (void)server.callTool(tl::Context::background(), t.name, &*parsed);
  for (const auto& req : client->sent) {
    if (req.url.ends_with("/v1/account/checkout-access-tokens")) continue;
    checkRequest(t, req.url, id, given);
  }
  return 0;
}
