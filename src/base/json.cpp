#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text.h"

namespace tl::json {

namespace {

const char kHex[] = "0123456789abcdef";

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The four hex digits after "\u" at s[i] (s[i] is the backslash), or -1.
int u4(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(s[k])) return -1;
    v = v * 16 + hexValue(s[k]);
  }
  return v;
}

// A byte as the reader's error texts show it: in single quotes, with Go-style escapes.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  appendRune(rune, c);
  const std::string q = goQuote(rune);
  std::string out(1, '\'');
  out.append(q, 1, q.size() - 2).push_back('\'');
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Iterative validating scanner; records the members of a top-level object on request.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  Result<void> run(std::vector<RawMember>* members) {
    std::vector<char> stack;  // 'o' object, 'a' array
    size_t memberStart = 0;
    size_t keyStart = 0, keyEnd = 0;
    bool pending = false;
    bool topIsObject = false;

  value:
    skipSpace();
    if (i_ >= s_.size()) return eof();
    if (members && stack.size() == 1 && stack[0] == 'o') {
      memberStart = i_;
      pending = true;
    }
    switch (s_[i_]) {
      case '{':
        if (stack.empty()) topIsObject = true;
        if (stack.size() >= static_cast<size_t>(kMaxDepth)) return fail("exceeded max depth");
        stack.push_back('o');
        ++i_;
        skipSpace();
        if (i_ >= s_.size()) return eof();
        if (s_[i_] == '}') {
          ++i_;
          stack.pop_back();
          goto after;
        }
        goto key;
      case '[':
        if (stack.size() >= static_cast<size_t>(kMaxDepth)) return fail("exceeded max depth");
        stack.push_back('a');
        ++i_;
        skipSpace();
        if (i_ >= s_.size()) return eof();
        if (s_[i_] == ']') {
          ++i_;
          stack.pop_back();
          goto after;
        }
        goto value;
      case '"':
        TL_TRY_VOID(string());
        goto after;
      case 't':
        TL_TRY_VOID(literal("true"));
        goto after;
      case 'f':
        TL_TRY_VOID(literal("false"));
        goto after;
      case 'n':
        TL_TRY_VOID(literal("null"));
        goto after;
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) {
          TL_TRY_VOID(number());
          goto after;
        }
        return invalid("looking for beginning of value");
    }

  key:
    // At the first character of an object key (white space skipped).
    if (s_[i_] != '"') return invalid("looking for beginning of object key string");
    if (stack.size() == 1) keyStart = i_;
    TL_TRY_VOID(string());
    if (stack.size() == 1) keyEnd = i_;
    skipSpace();
    if (i_ >= s_.size()) return eof();
    if (s_[i_] != ':') return invalid("after object key");
    ++i_;
    goto value;

  after:
    if (members && pending && stack.size() == 1) {
      members->push_back(RawMember{decodeString(s_.substr(keyStart, keyEnd - keyStart)),
                                   s_.substr(memberStart, i_ - memberStart)});
      pending = false;
    }
    skipSpace();
    if (stack.empty()) {
      if (i_ < s_.size()) return invalid("after top-level value");
      if (members && !topIsObject) return fail("not an object");
      return {};
    }
    if (i_ >= s_.size()) return eof();
    if (stack.back() == 'o') {
      if (s_[i_] == ',') {
        ++i_;
        skipSpace();
        if (i_ >= s_.size()) return eof();
        goto key;
      }
      if (s_[i_] == '}') {
        ++i_;
        stack.pop_back();
        goto after;
      }
      return invalid("after object key:value pair");
    }
    if (s_[i_] == ',') {
      ++i_;
      goto value;
    }
    if (s_[i_] == ']') {
      ++i_;
      stack.pop_back();
      goto after;
    }
    return invalid("after array element");
  }

 private:
  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }
  std::unexpected<Error> eof() { return tl::fail("unexpected end of JSON input"); }
  std::unexpected<Error> fail(const char* text) { return tl::fail(text); }
  std::unexpected<Error> invalid(const char* where) {
    return tl::fail("invalid character " + quoteChar(static_cast<unsigned char>(s_[i_])) + " " + where);
  }

  Result<void> string() {
    ++i_;  // opening quote
    while (true) {
      // Fast run over ordinary bytes.
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ >= s_.size()) return eof();
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c != '\\') return invalid("in string literal");
      ++i_;
      if (i_ >= s_.size()) return eof();
      switch (s_[i_]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++i_;
          break;
        case 'u':
          ++i_;
          for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) return eof();
            if (!isHex(s_[i_])) return invalid("in \\u hexadecimal character escape");
            ++i_;
          }
          break;
        default:
          return invalid("in string escape code");
      }
    }
  }

  Result<void> literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (i_ >= s_.size()) return eof();
      if (s_[i_] != word[k]) {
        std::string where = "in literal ";
        where.append(word).append(" (expecting '").push_back(word[k]);
        where.append("')");
        return tl::fail("invalid character " + quoteChar(static_cast<unsigned char>(s_[i_])) + " " + where);
      }
    }
    return {};
  }

  Result<void> number() {
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (s_[i_] == '-') {
      ++i_;
      if (i_ >= s_.size()) return eof();
      if (!digit()) return invalid("in numeric literal");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size()) return eof();
      if (!digit()) return invalid("after decimal point in numeric literal");
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return eof();
      if (!digit()) return invalid("in exponent of numeric literal");
      while (digit()) ++i_;
    }
    return {};
  }

  std::string_view s_;
  size_t i_ = 0;
};

// ---- writing ----

void appendFloat(std::string& out, double d) {
  char buf[64];
  const double a = std::fabs(d);
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void newline(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<size_t>(level) * 2, ' ');
}

template <class J>
bool appendValue(std::string& out, const J& v, int level) {
  const bool pretty = level >= 0;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out.append("null");
      return true;
    case nlohmann::json::value_t::boolean:
      out.append(v.template get_ref<const typename J::boolean_t&>() ? "true" : "false");
      return true;
    case nlohmann::json::value_t::number_integer: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<int64_t>());
      out.append(buf, r.ptr);
      return true;
    }
    case nlohmann::json::value_t::number_unsigned: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<uint64_t>());
      out.append(buf, r.ptr);
      return true;
    }
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      if (!std::isfinite(d)) return false;
      appendFloat(out, d);
      return true;
    }
    case nlohmann::json::value_t::string:
      appendString(out, v.template get_ref<const std::string&>());
      return true;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out.append("[]");
        return true;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, level + 1);
        if (!appendValue(out, e, pretty ? level + 1 : -1)) return false;
      }
      if (pretty) newline(out, level);
      out.push_back(']');
      return true;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out.append("{}");
        return true;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, level + 1);
        appendString(out, it.key());
        out.append(pretty ? ": " : ":");
        if (!appendValue(out, it.value(), pretty ? level + 1 : -1)) return false;
      }
      if (pretty) newline(out, level);
      out.push_back('}');
      return true;
    }
    default:
      return false;  // binary and discarded values have no JSON text
  }
}

template <class J>
Result<std::string> write(const J& v, int indent) {
  std::string out;
  if (!appendValue(out, v, indent)) return tl::fail("json: unsupported value");
  return out;
}

}  // namespace

Normalised normalise(std::string_view in) {
  Normalised n;
  n.text = in;
  // First find whether anything needs replacing; most input is clean.
  size_t i = 0;
  for (; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80) {
      const Rune r = decodeRune(in, i);
      if (r.cp < 0) break;
      i += r.len - 1;
    } else if (c == '\\' && i + 1 < in.size()) {
      if (in[i + 1] == 'u') {
        const int v = u4(in, i);
        if (v >= 0xD800 && v <= 0xDBFF) {
          const int lo = u4(in, i + 6);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            i += 11;
            continue;
          }
          break;
        }
        if (v >= 0xDC00 && v <= 0xDFFF) break;
      }
      ++i;  // skip the escaped character
    }
  }
  if (i >= in.size()) return n;

  n.owned.reserve(in.size() + 16);
  n.owned.append(in.substr(0, i));
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80) {
      const Rune r = decodeRune(in, i);
      if (r.cp < 0) {
        n.owned.append("\xEF\xBF\xBD");
        i += 1;
      } else {
        n.owned.append(in.substr(i, r.len));
        i += r.len;
      }
      continue;
    }
    if (c == '\\' && i + 1 < in.size()) {
      if (in[i + 1] == 'u') {
        const int v = u4(in, i);
        if (v >= 0xD800 && v <= 0xDBFF) {
          const int lo = u4(in, i + 6);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            n.owned.append(in.substr(i, 12));
            i += 12;
          } else {
            n.owned.append("\\ufffd");
            i += 6;
          }
          continue;
        }
        if (v >= 0xDC00 && v <= 0xDFFF) {
          n.owned.append("\\ufffd");
          i += 6;
          continue;
        }
      }
      n.owned.append(in.substr(i, 2));
      i += 2;
      continue;
    }
    n.owned.push_back(static_cast<char>(c));
    ++i;
  }
  n.text = n.owned;
  return n;
}

Result<void> validate(std::string_view text) { return Scanner(text).run(nullptr); }

Result<std::vector<RawMember>> scanObject(std::string_view text) {
  std::vector<RawMember> members;
  members.reserve(4);  // a request has four members of interest
  auto r = Scanner(text).run(&members);
  if (!r) return std::unexpected(r.error());
  return members;
}

Result<Value> parse(std::string_view input) {
  const Normalised n = normalise(input);
  TL_TRY_VOID(validate(n.text));
  Value v = Value::parse(n.text.begin(), n.text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return tl::fail("invalid JSON");  // not reached for validated text
  return v;
}

std::string decodeString(std::string_view raw) {
  std::string out;
  if (raw.size() < 2) return out;
  raw = raw.substr(1, raw.size() - 2);
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c != '\\' || i + 1 >= raw.size()) {
      out.push_back(c);
      continue;
    }
    const char e = raw[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        int v = u4(raw, i - 1);
        if (v < 0) {
          out.push_back(e);
          break;
        }
        i += 4;
        if (v >= 0xD800 && v <= 0xDBFF) {
          const int lo = u4(raw, i + 1);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            v = 0xFFFD;
          }
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
          v = 0xFFFD;
        }
        appendRune(out, static_cast<uint32_t>(v));
        break;
      }
      default: out.push_back(e); break;  // '"', '\\', '/'
    }
  }
  return out;
}

void appendCompactRaw(std::string& out, std::string_view raw) {
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!inString) {
      if (isSpace(c)) continue;
      if (c == '"') inString = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\\':
        out.push_back(c);
        if (i + 1 < raw.size()) out.push_back(raw[++i]);
        continue;
      case '"':
        inString = false;
        out.push_back(c);
        continue;
      case '<': out.append("\\u003c"); continue;
      case '>': out.append("\\u003e"); continue;
      case '&': out.append("\\u0026"); continue;
      case '\xE2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out.append(raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
          i += 2;
          continue;
        }
        out.push_back(c);
        continue;
      default:
        out.push_back(c);
    }
  }
}

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    if (r.cp < 0 || r.cp == 0x2028 || r.cp == 0x2029) {
      out.append(s.substr(start, i - start));
      out.append(r.cp < 0 ? "\\ufffd" : (r.cp == 0x2028 ? "\\u2028" : "\\u2029"));
      i += r.len;
      start = i;
      continue;
    }
    i += r.len;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

bool append(std::string& out, const Value& v, int indent) { return appendValue(out, v, indent); }
bool append(std::string& out, const Ordered& v, int indent) { return appendValue(out, v, indent); }

Result<std::string> compact(const Value& v) { return write(v, -1); }
Result<std::string> compact(const Ordered& v) { return write(v, -1); }
Result<std::string> indented(const Value& v) { return write(v, 0); }
Result<std::string> indented(const Ordered& v) { return write(v, 0); }

}  // namespace tl::json
