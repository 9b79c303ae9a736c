// What the fuzz targets share: a server whose HTTP client and operator runners answer from
// memory, so that a run touches neither the network nor a database, and a check that stops
// the run loudly when a property does not hold.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "mcp/catalogue.h"
#include "mcp/server.h"

namespace tl::fuzz {

// Aborts with a message; libFuzzer saves the input that got here as a crash.
[[noreturn]] inline void broken(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "property broken: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = "") {
  if (!ok) broken(what, detail);
}

// An HTTP client that records every request and answers each with `body` and status 200
// (a checkout access token request gets a token).
class MemoryClient final : public http::Client {
 public:
  Result<http::Response> send(const Context&, const http::Request& req) override {
    sent.push_back(req);
    http::Response r;
    r.status = 200;
    r.statusLine = "200 OK";
    r.body = req.url.ends_with("/v1/account/checkout-access-tokens") ? R"({"token":"tok_fuzz"})" : body;
    return r;
  }
  std::string body = R"({"items":[],"ok":true})";
  std::vector<http::Request> sent;
};

inline constexpr std::string_view kBaseURL = "http://127.0.0.1:9/api";

// A server in the given modes with the memory client and runners that return a fixed report.
inline mcp::Server memoryServer(std::shared_ptr<MemoryClient> client, bool operatorTools, bool sandbox) {
  mcp::Config cfg;
  cfg.BaseURL = std::string(kBaseURL);
  cfg.APIKey = "tl_fuzz_key";
  cfg.Version = "fuzz";
  cfg.OperatorTools = operatorTools;
  cfg.Sandbox = sandbox;
  cfg.HTTPClient = std::move(client);
  const mcp::Runner fixed = [](const Context&) -> Result<json::Value> {
    return json::Value{{"report", {{"ok", true}, {"text", "<&>"}}}};
  };
  // Every row of the table, so that no tool falls back to the stub unseen.
  for (const auto& t : mcp::operatorTools()) cfg.OperatorRunners[std::string(t.name)] = fixed;
  auto server = mcp::New(std::move(cfg));
  if (!server) broken("building the server", server.error().text);
  return std::move(*server);
}

// An RFC 8259 grammar check of its own, so that the replies are judged by the standard and
// not by the program's reader (which refuses numbers beyond a double, such as 1e400, that the
// grammar allows and that an echoed request id may hold). Collects the top-level object's keys
// and raw values.
class Grammar {
 public:
  explicit Grammar(std::string_view s) : s_(s) {}
  bool document(std::vector<std::pair<std::string, std::string_view>>& members) {
    space();
    if (!object(&members, 0)) return false;
    space();
    return i_ == s_.size();
  }

 private:
  bool value(int depth) {
    if (depth > 20000 || i_ >= s_.size()) return false;
    // clang-format off
    switch (s_[i_]) {
      case '{': return object(nullptr, depth + 1);
      case '[': {
        ++i_;
        space();
        if (eat(']')) return true;
        do {
          space();
          if (!value(depth + 1)) return false;
          space();
        } while (eat(','));
        return eat(']');
      }
      case '"': return string(nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
    // clang-format on
  }
  bool object(std::vector<std::pair<std::string, std::string_view>>* members, int depth) {
    if (!eat('{')) return false;
    space();
    if (eat('}')) return true;
    do {
      space();
      std::string key;
      if (!string(&key)) return false;
      space();
      if (!eat(':')) return false;
      space();
      const size_t start = i_;
      if (!value(depth)) return false;
      if (members) members->emplace_back(std::move(key), s_.substr(start, i_ - start));
      space();
    } while (eat(','));
    return eat('}');
  }
  bool string(std::string* out) {
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        const char e = s_[i_++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k, ++i_) {
            if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
          }
          if (out) out->append("?");
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
          if (out) out->push_back(e);
        } else {
          return false;
        }
      } else if (out) {
        out->push_back(static_cast<char>(c));
      }
    }
    return false;
  }
  bool number() {
    eat('-');
    if (eat('0')) {
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool digits() {
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  std::string_view s_;
  size_t i_ = 0;
};

// Checks one protocol reply: a compact JSON object by the grammar, with "jsonrpc":"2.0" first
// and exactly one of "result" and "error", and none of the characters the writer escapes.
inline void checkReply(std::string_view reply) {
  check(!reply.empty() && reply.front() == '{', "reply is an object", reply);
  check(reply.find_first_of("<>&\n") == std::string_view::npos, "reply carries no unescaped <, >, & or line feed",
        reply);
  std::vector<std::pair<std::string, std::string_view>> members;
  check(Grammar(reply).document(members), "reply is valid JSON", reply);
  check(!members.empty() && members[0].first == "jsonrpc" && members[0].second == "\"2.0\"",
        "reply says jsonrpc 2.0 first", reply);
  int outcomes = 0;
  for (const auto& [key, raw] : members) outcomes += key == "result" || key == "error";
  check(outcomes == 1, "reply holds a result or an error", reply);
}

}  // namespace tl::fuzz
