#include "mcp/message.h"

namespace tl::mcp {

namespace {

// Reads the value of "params": for an object, builds "name" and "arguments" and only checks
// the syntax of every other member. False on a syntax error, which makes the whole message
// undecodable.
bool readParams(json::Reader& r, ToolCallParams& p, Arguments arguments) {
  auto first = r.peek();
  if (!first) return false;
  if (*first != '{') {
    auto raw = r.skip();
    if (!raw) return false;
    p.valid = *raw == "null";
    return true;
  }
  if (!r.enterObject()) return false;
  while (true) {
    auto key = r.nextKey();
    if (!key) return false;
    if (!*key) return true;
    const bool name = **key == "name";
    if (!name && **key != "arguments") {
      if (!r.skip()) return false;
      continue;
    }
    if (!name && arguments == Arguments::kCheck) {
      // Only a syntax error makes the message undecodable; the arguments' validity is the
      // dispatcher's to judge, when it builds them.
      if (!r.skip()) return false;
      continue;
    }
    auto v = r.value();
    if (!v) {
      if (r.broken()) return false;
      p.valid = false;  // a number no double can hold
      continue;
    }
    if (name) {
      if (v->is_string()) {
        p.name = v->get<std::string>();
      } else if (v->is_null()) {
        p.name.clear();
      } else {
        p.valid = false;
      }
    } else if (v->is_object() || v->is_null()) {
      p.arguments = std::move(*v);
    } else {
      p.valid = false;
    }
  }
}

}  // namespace

std::optional<Request> decodeRequest(std::string_view body, Arguments arguments) {
  json::Reader r(body);
  auto first = r.peek();
  if (!first || *first != '{' || !r.enterObject()) return std::nullopt;
  Request req;
  bool methodText = true;
  while (true) {
    auto key = r.nextKey();
    if (!key) return std::nullopt;
    if (!*key) break;
    if (**key == "id") {
      auto raw = r.skip();
      if (!raw) return std::nullopt;
      req.id = *raw;
    } else if (**key == "method") {
      req.hasMethod = true;
      auto v = r.value();
      if (!v && r.broken()) return std::nullopt;
      if (v && v->is_string()) {
        req.method = v->get<std::string>();
      } else if (v && v->is_null()) {
        req.method.clear();
      } else {
        methodText = false;
      }
    } else if (**key == "params") {
      req.params.emplace();
      if (!readParams(r, *req.params, arguments)) return std::nullopt;
    } else {
      if (**key == "result" || **key == "error") req.hasOutcome = true;
      if (!r.skip()) return std::nullopt;
    }
  }
  if (!r.finish() || !methodText) return std::nullopt;
  return req;
}

}  // namespace tl::mcp
