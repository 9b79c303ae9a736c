// JSON for the whole program: a strict reader for untrusted text and the one writer that
// every output goes through.
//
// Reading: invalid UTF-8 and unpaired surrogate escapes in the input are replaced by U+FFFD
// instead of failing; nesting deeper than 10000 levels is refused. Generic values are
// nlohmann::json, whose objects keep their members in ascending byte order of the keys
// (the order maps are written in). Declared records are built as nlohmann::ordered_json,
// which keeps members in the order they were added.
//
// Writing: compact or indented by two spaces per level; "<", ">", "&", U+2028 and U+2029
// inside strings written as \u003c, \u003e, \u0026, \u2028, \u2029; other non-ASCII as
// UTF-8; invalid UTF-8 inside a string value written as \ufffd. Numbers that are not finite
// cannot be written and make the writer fail.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tl::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The deepest nesting of arrays and objects the reader accepts.
inline constexpr int kMaxDepth = 10000;

// Text normalised for reading: `text` views either the input itself or `owned`, a copy in
// which invalid UTF-8 bytes and unpaired \u surrogate escapes were replaced by U+FFFD.
struct Normalised {
  std::string owned;
  std::string_view text;
};
Normalised normalise(std::string_view input);

// Checks that `text` is exactly one JSON value (white space around it allowed). Fails with
// "unexpected end of JSON input", "invalid character 'x' looking for beginning of value" and
// the other syntax texts, or "exceeded max depth".
Result<void> validate(std::string_view text);

// Decodes one JSON value from untrusted text (normalising it first). Fails with the
// texts of validate.
Result<Value> parse(std::string_view text);

// One member of a top-level JSON object: its decoded key and its value's raw text.
struct RawMember {
  std::string key;
  std::string_view raw;
};
// Validates `text` (already normalised) and, when it is a JSON object, returns its members
// in their order of appearance. Fails with the validate texts, or with "not an object"
// when the value is valid but not an object.
Result<std::vector<RawMember>> scanObject(std::string_view text);

// Decodes the raw text of a JSON string (quotes included) into its value.
std::string decodeString(std::string_view raw);

// Appends raw, valid JSON text in compact form with the writer's escapes applied inside
// strings; escapes already present in the text are kept as they are.
void appendCompactRaw(std::string& out, std::string_view raw);

// Appends a value. indent < 0 writes compact; indent >= 0 writes two spaces per level,
// starting at that level. Returns false (leaving `out` partly written) when the value holds
// a number that is not finite or binary data.
bool append(std::string& out, const Value& v, int indent = -1);
bool append(std::string& out, const Ordered& v, int indent = -1);

// Appends a text as a JSON string with the writer's escapes.
void appendString(std::string& out, std::string_view s);

// Whole-value writers; fail with "json: unsupported value" for non-finite numbers.
Result<std::string> compact(const Value& v);
Result<std::string> compact(const Ordered& v);
Result<std::string> indented(const Value& v);
Result<std::string> indented(const Ordered& v);

}  // namespace tl::json
