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
#include <optional>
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

// The one JSON reader of the program. It reads a text once, value by value: a value is
// built, or skipped (only its syntax checked and its raw text returned), or an object is
// entered and read member by member, so a caller builds only the members it wants.
//
// Syntax errors fail with "unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value" and the like, or "exceeded max depth" beyond kMaxDepth levels of
// nesting; after one the reader is `broken` and reads nothing more. A number that no double
// can hold fails only the value being built, with "number 1e400 is out of range": the reader
// has read past that value and may go on.
class Reader {
 public:
  // The reader views `text`, which must outlive it.
  explicit Reader(std::string_view text) : s_(text) {}

  // The first byte of the next value (white space skipped), not consumed.
  Result<char> peek();
  // Reads the next value and builds it.
  Result<Value> value();
  // Reads past the next value without building it; returns its raw text.
  Result<std::string_view> skip();
  // Enters the object that must be the next value.
  Result<void> enterObject();
  // Inside an entered object: the next member's decoded key (its colon read), or none once
  // the object's closing brace has been read.
  Result<std::optional<std::string>> nextKey();
  // Enters the array that must be the next value.
  Result<void> enterArray();
  // Inside an entered array: true when another element follows (read it next, with value()
  // or skip()), false once the array's closing bracket has been read. A whole array is read
  // element by element without holding more than one.
  Result<bool> nextElement();
  // Succeeds when only white space is left.
  Result<void> finish();

  bool broken() const { return broken_; }

 private:
  struct Frame;
  Result<void> read(Value* out);
  Result<void> memberKey(std::string* key);
  Result<void> string(std::string* out);
  Result<void> literal(std::string_view word);
  Result<void> number(Value* out, std::optional<Error>& range);
  void skipSpace();
  std::unexpected<Error> syntax(std::string text);
  std::unexpected<Error> eof();
  std::unexpected<Error> invalid(const char* where);

  std::string_view s_;
  size_t i_ = 0;
  bool broken_ = false;
  struct Entered {
    bool array;  // an array, else an object
    bool first;  // no member or element read yet
  };
  std::vector<Entered> entered_;
};

// Decodes one JSON value from untrusted text (normalising it first): the whole text must be
// that value with white space around it. Fails with the Reader's texts.
Result<Value> parse(std::string_view text);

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
