/*
 * Reads typed fields from a parsed JSON object and decodes JSON count maps. Each field reader
 * looks its key up through member, which treats an absent key and a JSON null alike as nothing to
 * read. A value of the wrong type is reported through mismatch and fail, which keep only the first
 * message. Integers go through asInt64 both here and in decodeCounts, so both reject the same
 * out-of-range numbers.
 */
#include "ops/decode.h"

namespace tl::ops {

const json::Value* JsonFields::member(const char* key) {
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

void JsonFields::mismatch(const char* key, const json::Value& v, const char* want) {
  fail("cannot unmarshal " + std::string(v.type_name()) + " into field " + key + " of type " + want);
}

// is_number_integer is also true for unsigned values, so those are routed to the second test.
// There 9223372036854775807 converts but 9223372036854775808 is refused, and a floating number
// fails both tests.
bool JsonFields::asInt64(const json::Value& v, int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  return false;
}

void JsonFields::text(const char* key, std::string& out) {
  if (const json::Value* v = member(key)) {
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      mismatch(key, *v, "string");
    }
  }
}

void JsonFields::integer(const char* key, int64_t& out) {
  if (const json::Value* v = member(key)) {
    if (!asInt64(*v, out)) mismatch(key, *v, "int64");
  }
}

void JsonFields::flag(const char* key, bool& out) {
  if (const json::Value* v = member(key)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      mismatch(key, *v, "bool");
    }
  }
}

void JsonFields::texts(const char* key, std::vector<std::string>& out) {
  const json::Value* v = member(key);
  if (!v) return;
  // A non-array member records a mismatch and leaves out as it was; otherwise elements are
  // appended after anything out already held.
  if (!v->is_array()) return mismatch(key, *v, "[]string");
  for (const auto& e : *v) {
    // A null element becomes an empty string so positions are kept; the first non-string element
    // stops the loop, with the elements before it already appended.
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return mismatch(key, e, "string");
    }
  }
}

void JsonFields::counts(const char* key, std::map<std::string, int64_t>& out) {
  const json::Value* v = member(key);
  if (!v) return;
  if (!v->is_object()) return mismatch(key, *v, "map[string]int64");
  for (auto it = v->begin(); it != v->end(); ++it) {
    int64_t n = 0;
    // A null count is stored as 0; a bad value stops the loop with the earlier keys already
    // written into out.
    if (!it->is_null() && !asInt64(*it, n)) return mismatch(key, *it, "int64");
    out[it.key()] = n;
  }
}

const json::Value* JsonFields::object(const char* key) {
  const json::Value* v = member(key);
  if (v && !v->is_object()) {
    mismatch(key, *v, "object");
    return nullptr;
  }
  return v;
}

Result<std::map<std::string, int64_t>> decodeCounts(std::string_view text) {
  std::map<std::string, int64_t> counts;
  // Empty text and a top-level JSON null both give an empty map rather than a failure.
  if (text.empty()) return counts;
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return counts;
  if (!v->is_object()) return fail("cannot unmarshal " + std::string(v->type_name()) + " into map[string]int64");
  for (auto it = v->begin(); it != v->end(); ++it) {
    int64_t n = 0;
    if (!it->is_null() && !JsonFields::asInt64(*it, n)) {
      return fail("cannot unmarshal " + std::string(it->type_name()) + " into int64");
    }
    counts[it.key()] = n;
  }
  return counts;
}

}  // namespace tl::ops
