// The one reading of a JSON-RPC message that both transports share: the dispatcher decides its
// reply from it, and the HTTP transport its status, lane and session handling, so that the two
// can never disagree on whether a message can be decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tl::mcp {

// The "params" of a request as "tools/call" reads them: the tool name and the arguments
// (null when absent). `valid` is false when the params are neither an object nor null, or
// their "name" is neither text nor null, or their "arguments" neither an object nor null.
struct ToolCallParams {
  bool valid = true;
  std::string name;
  json::Value arguments;
};

// Members of a decoded message; the raw id views the body it was decoded from.
struct Request {
  std::optional<std::string_view> id;  // raw JSON, absent when the message has none
  bool hasMethod = false;              // a "method" member is present
  std::string method;
  std::optional<ToolCallParams> params;  // absent when the message has none
  bool hasOutcome = false;               // a "result" or "error" member is present (a response)
};

// Whether decodeRequest builds the tool call's arguments, or only checks their syntax: the
// verdict on the message is the same either way (only a syntax error makes it undecodable),
// but ToolCallParams::valid and arguments are then left unjudged.
enum class Arguments { kBuild, kCheck };

// Decodes the message in one reading of the (normalised) body: the id is kept as raw text, the
// method and the tool call params are read, every other member only has its syntax checked.
// None when the body is not one JSON object, or a "method" member is not text or null (the
// dispatcher's parse error, -32700). A repeated member: the last value counts, but one
// "method" that is neither text nor null makes the message undecodable wherever it stands.
std::optional<Request> decodeRequest(std::string_view body, Arguments arguments = Arguments::kBuild);

}  // namespace tl::mcp
