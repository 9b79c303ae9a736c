// Typed reading of JSON objects that the database or a script built: each member read into
// a field of the expected type. A missing member or a JSON null leaves the field as it is
// (empty, zero or false); a value of another type is a decoding failure.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace tl::ops {

class JsonFields {
 public:
  explicit JsonFields(const json::Value& obj) : obj_(obj) {}

  void text(const char* key, std::string& out);
  void integer(const char* key, int64_t& out);
  void flag(const char* key, bool& out);
  void texts(const char* key, std::vector<std::string>& out);
  void counts(const char* key, std::map<std::string, int64_t>& out);
  // The nested object under `key` (null when absent or null); records a failure otherwise.
  const json::Value* object(const char* key);
  // The first type mismatch met, or empty.
  const std::string& error() const { return error_; }
  void fail(const std::string& e) {
    if (error_.empty()) error_ = e;
  }

  // A JSON integer within 64 bits.
  static bool asInt64(const json::Value& v, int64_t& out);

 private:
  const json::Value* member(const char* key);
  void mismatch(const char* key, const json::Value& v, const char* want);

  const json::Value& obj_;
  std::string error_;
};

// Decodes a JSON object of counts (key to 64-bit integer; a null count reads as 0) built by the
// database; empty text and JSON null are no counts. Fails when the text is not such an object.
Result<std::map<std::string, int64_t>> decodeCounts(std::string_view text);

// Decodes a JSON array of objects with `read` applied to each element; empty text is an
// empty list. Fails with the first mismatch, or when the text is not an array of objects
// (null elements read as empty records).
template <class T, class Read>
Result<std::vector<T>> decodeObjectArray(std::string_view text, Read read) {
  if (text.empty()) return std::vector<T>();
  std::vector<T> out;
  json::Reader r(text);
  auto first = r.peek();
  if (!first) return std::unexpected(first.error());
  if (*first != '[') {
    // Not a list: null is an empty one; anything else is named by its kind.
    auto v = r.value();
    if (!v) return std::unexpected(v.error());
    TL_TRY_VOID(r.finish());
    if (v->is_null()) return out;
    return fail("cannot unmarshal " + std::string(v->type_name()) + " into a list");
  }
  // Element by element: a list of many leads is never held as one tree of values.
  TL_TRY_VOID(r.enterArray());
  while (true) {
    auto more = r.nextElement();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto e = r.value();
    if (!e) return std::unexpected(e.error());
    T item{};
    if (e->is_object()) {
      JsonFields f(*e);
      read(f, item);
      if (!f.error().empty()) return fail(f.error());
    } else if (!e->is_null()) {
      return fail("cannot unmarshal " + std::string(e->type_name()) + " into a record");
    }
    out.push_back(std::move(item));
  }
  TL_TRY_VOID(r.finish());
  return out;
}

}  // namespace tl::ops
