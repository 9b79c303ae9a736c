/*
 * Turns JSON text into nlohmann values and writes values back as JSON text. Reading starts in
 * parse, which runs normalise to replace invalid UTF-8 and unpaired surrogate escapes, then hands
 * the text to a Reader. Reader::read walks one value with its own stack of Frames instead of
 * recursion, calling string, literal and number to check each token, and decodeString and
 * numberValue to turn raw tokens into values. The Reader's cursor i_, its broken_ flag and its
 * entered_ stack are shared by every public call, and nesting opened by enterObject or enterArray
 * counts toward the same depth limit as nesting inside read. Writing goes through appendValue,
 * templated over both value kinds, with appendString and appendFloat fixing how strings and
 * doubles appear.
 */
#include "base/json.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace tl::json {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Precondition: isHex(c) holds; any other byte falls to the last line and gives a meaningless
// value.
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
  // Both quote kinds are handled before goQuote: a single quote needs a backslash inside single
  // quotes, and a double quote needs none.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  appendRune(rune, c);
  const std::string q = goQuote(rune);
  std::string out(1, '\'');
  // The first and last characters of goQuote's result are dropped, and single quotes are put
  // around the rest.
  out.append(q, 1, q.size() - 2).push_back('\'');
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Decodes the raw text of a JSON string (quotes included, syntax already checked).
std::string decodeString(std::string_view raw) {
  std::string out;
  // Fewer than two bytes cannot hold both quotes, so such raw text decodes to an empty string.
  if (raw.size() < 2) return out;
  raw = raw.substr(1, raw.size() - 2);
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // A backslash that is the last byte is copied as is, not read as an escape.
    if (c != '\\' || i + 1 >= raw.size()) {
      out.push_back(c);
      continue;
    }
    const char e = raw[++i];
    // clang-format off
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // u4 is given i - 1, the backslash's index, because i now points at the 'u'.
        int v = u4(raw, i - 1);
        if (v < 0) {
          out.push_back(e);
          break;
        }
        // i moves to the last hex digit; the loop's ++i steps past it.
        i += 4;
        if (v >= 0xD800 && v <= 0xDBFF) {
          const int lo = u4(raw, i + 1);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            // A high surrogate with no low one after it becomes U+FFFD, and whatever follows is
            // decoded on its own.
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
    // clang-format on
  }
  return out;
}

// The number text as an error shows it: long literals are cut.
std::string numberForError(std::string_view text) {
  // Example: a 40-digit literal shows as its first 32 digits followed by "...".
  constexpr size_t kShown = 32;
  if (text.size() <= kShown) return std::string(text);
  return std::string(text.substr(0, kShown)) + "...";
}

// A number literal (syntax already checked) as a value: integers as 64-bit integers where
// they fit (non-negative ones unsigned), everything else as a double. Fails only when no
// double can hold it; a value too small for one becomes zero.
Result<Value> numberValue(std::string_view text) {
  const char* b = text.data();
  const char* e = b + text.size();
  // Only literals with no fraction or exponent are tried as integers, so "1.0" and "1e2" become
  // doubles.
  if (text.find_first_of(".eE") == std::string_view::npos) {
    if (text.front() == '-') {
      int64_t v = 0;
      if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) return Value(v);
    } else {
      uint64_t v = 0;
      // Example: "18446744073709551616" is one more than uint64_t holds, so from_chars reports out
      // of range and the text falls through to be read as a double.
      if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) return Value(v);
    }
  }
  double d = 0;
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  const auto r = std::from_chars(b, e, d);
  // r.ptr == e requires the whole literal to be consumed.
  if (r.ec == std::errc() && r.ptr == e) return Value(d);
#else
  // This standard library has no floating-point from_chars (libc++ 16, which the fuzz targets
  // build with). strtod reads the same number text: the program never leaves the "C" locale.
  {
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    d = std::strtod(copy.c_str(), &end);
    // errno is cleared first so that only an ERANGE from this call, or unread trailing text,
    // rejects the result.
    if (errno == 0 && end == copy.c_str() + copy.size()) return Value(d);
  }
#endif
  // Out of range: overflow has no double, underflow reads as (signed) zero.
  d = std::strtod(std::string(text).c_str(), nullptr);
  if (std::isfinite(d)) return Value(d);
  return tl::fail("number " + numberForError(text) + " is out of range");
}

// ---- writing ----

void appendFloat(std::string& out, double d) {
  char buf[64];
  const double a = std::fabs(d);
  // Magnitudes from 1e-6 up to below 1e21 are written in plain decimal and the rest in exponent
  // form; zero is always plain.
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  // With no precision given, to_chars writes the shortest text that reads back as the same double,
  // so 0.1 comes out as "0.1".
  auto r = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // Only a negative exponent with a leading zero is shortened: 1e-7 comes out as "1e-07" and
  // becomes "1e-7", while "1e+21" stays as it is.
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void newline(std::string& out, int level) {
  out.push_back('\n');
  // Two spaces per level: level 3 gives six spaces.
  out.append(static_cast<size_t>(level) * 2, ' ');
}

template <class J>
bool appendValue(std::string& out, const J& v, int level) {
  // A negative level means compact output; it is passed down unchanged, so nested values are
  // compact too.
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
      // NaN and infinity have no JSON form, so the whole write fails.
      if (!std::isfinite(d)) return false;
      appendFloat(out, d);
      return true;
    }
    case nlohmann::json::value_t::string:
      appendString(out, v.template get_ref<const std::string&>());
      return true;
    case nlohmann::json::value_t::array: {
      // Empty containers are written as [] or {} even in indented output, with no line break
      // inside.
      if (v.empty()) {
        out.append("[]");
        return true;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        // In indented output each element starts on its own line one level deeper, and the closing
        // bracket goes back to the container's level.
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
      // Members come out in the container's own order: sorted keys for Value, insertion order for
      // Ordered.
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
  // When appendValue returns false, the partly written text is dropped and only the error is
  // returned.
  if (!appendValue(out, v, indent)) return tl::fail("json: unsupported value");
  return out;
}

}  // namespace

// One open array or object of the value being read.
struct Reader::Frame {
  bool object;
  Value value;      // built only while building
  std::string key;  // the member being read, objects only
};

void Reader::skipSpace() {
  while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
}

// Every syntax error goes through here, so after the first one broken_ makes each later read fail.
std::unexpected<Error> Reader::syntax(std::string text) {
  broken_ = true;
  return tl::fail(std::move(text));
}

std::unexpected<Error> Reader::eof() { return syntax("unexpected end of JSON input"); }

// Precondition: i_ is inside the text; callers test for the end first and report eof instead.
std::unexpected<Error> Reader::invalid(const char* where) {
  return syntax("invalid character " + quoteChar(static_cast<unsigned char>(s_[i_])) + " " + where);
}

// Skipped white space stays consumed even though the returned byte is not.
Result<char> Reader::peek() {
  if (broken_) return tl::fail("JSON reader stopped at an earlier error");
  skipSpace();
  if (i_ >= s_.size()) return eof();
  return s_[i_];
}

Result<Value> Reader::value() {
  Value v;
  TL_TRY_VOID(read(&v));
  return v;
}

// peek runs first so that start lands on the value's first byte and the returned text has no
// leading white space.
Result<std::string_view> Reader::skip() {
  TL_TRY_VOID(peek());
  const size_t start = i_;
  TL_TRY_VOID(read(nullptr));
  return s_.substr(start, i_ - start);
}

Result<void> Reader::enterObject() {
  auto c = peek();
  if (!c) return std::unexpected(c.error());
  if (*c != '{') return invalid("looking for beginning of object");
  // Only the entered levels count here; read adds its own frames to them when it checks the same
  // limit.
  if (entered_.size() >= static_cast<size_t>(kMaxDepth)) return syntax("exceeded max depth");
  ++i_;
  // The pair is {array, first}: an object with no member read yet.
  entered_.push_back({false, true});
  return {};
}

Result<void> Reader::enterArray() {
  auto c = peek();
  if (!c) return std::unexpected(c.error());
  if (*c != '[') return invalid("looking for beginning of array");
  if (entered_.size() >= static_cast<size_t>(kMaxDepth)) return syntax("exceeded max depth");
  ++i_;
  entered_.push_back({true, true});
  return {};
}

// Call once before each member, and read that member's value with value() or skip() between calls;
// otherwise the next call finds no ',' or '}' and fails.
Result<std::optional<std::string>> Reader::nextKey() {
  if (broken_ || entered_.empty() || entered_.back().array) return tl::fail("JSON reader is not inside an object");
  skipSpace();
  if (i_ >= s_.size()) return eof();
  // Only before the first member may '}' follow directly; for "{"a":1,}" the comma is taken and
  // memberKey then fails at '}' looking for the beginning of an object key string.
  if (entered_.back().first) {
    if (s_[i_] == '}') {
      ++i_;
      entered_.pop_back();
      return std::nullopt;
    }
  } else if (s_[i_] == ',') {
    ++i_;
    skipSpace();
    if (i_ >= s_.size()) return eof();
  } else if (s_[i_] == '}') {
    ++i_;
    entered_.pop_back();
    return std::nullopt;
  } else {
    return invalid("after object key:value pair");
  }
  entered_.back().first = false;
  std::string key;
  TL_TRY_VOID(memberKey(&key));
  return key;
}

// A true result leaves i_ at the element's first byte. Example: for "[1,]" the comma gives true,
// and the following value() fails at ']' looking for the beginning of a value.
Result<bool> Reader::nextElement() {
  if (broken_ || entered_.empty() || !entered_.back().array) return tl::fail("JSON reader is not inside an array");
  skipSpace();
  if (i_ >= s_.size()) return eof();
  if (s_[i_] == ']') {
    ++i_;
    entered_.pop_back();
    return false;
  }
  if (!entered_.back().first) {
    if (s_[i_] != ',') return invalid("after array element");
    ++i_;
    skipSpace();
    if (i_ >= s_.size()) return eof();
  }
  entered_.back().first = false;
  return true;
}

Result<void> Reader::finish() {
  if (broken_) return tl::fail("JSON reader stopped at an earlier error");
  skipSpace();
  // Example: "01" reads as the value 0, and the '1' then fails here as "invalid character '1'
  // after top-level value".
  if (i_ < s_.size()) return invalid("after top-level value");
  return {};
}

Result<void> Reader::memberKey(std::string* key) {
  // At the first character of an object key (white space skipped).
  if (s_[i_] != '"') return invalid("looking for beginning of object key string");
  // With key null, the key's syntax is only checked and nothing is decoded.
  TL_TRY_VOID(string(key));
  skipSpace();
  if (i_ >= s_.size()) return eof();
  if (s_[i_] != ':') return invalid("after object key");
  ++i_;
  return {};
}

// Reads one whole value without recursion; builds it into `out` unless that is null. The
// first number out of range stops the building (the rest is only checked) and is returned
// once the value has been read.
Result<void> Reader::read(Value* out) {
  if (broken_) return tl::fail("JSON reader stopped at an earlier error");
  bool build = out != nullptr;
  // Holds the first out-of-range number error, set through number() and reported only after the
  // value ends.
  std::optional<Error> range;
  // These frames belong to this one value; containers opened through enterObject or enterArray
  // live in entered_.
  std::vector<Frame> stack;
  while (true) {
    // At the start of a value.
    skipSpace();
    if (i_ >= s_.size()) return eof();
    Value done;
    const char c = s_[i_];
    if (c == '{' || c == '[') {
      // Both stacks share the limit: with two levels entered, read accepts 9998 more levels before
      // "exceeded max depth".
      if (entered_.size() + stack.size() >= static_cast<size_t>(kMaxDepth)) return syntax("exceeded max depth");
      ++i_;
      const bool object = c == '{';
      // When only checking, frames hold a null value and no key.
      stack.push_back(Frame{object, build ? (object ? Value::object() : Value::array()) : Value(), {}});
      skipSpace();
      if (i_ >= s_.size()) return eof();
      // For a non-empty container the loop starts over at its first element; an object's first key
      // and colon are read before that.
      if (s_[i_] != (object ? '}' : ']')) {
        if (object) TL_TRY_VOID(memberKey(build ? &stack.back().key : nullptr));
        continue;
      }
      ++i_;
      // An empty container is complete at once and is placed like any other value below.
      done = std::move(stack.back().value);
      stack.pop_back();
    } else if (c == '"') {
      std::string text;
      TL_TRY_VOID(string(build ? &text : nullptr));
      if (build) done = std::move(text);
    } else if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      TL_TRY_VOID(literal(word));
      // For null, done stays the default-constructed null value.
      if (c != 'n') done = (c == 't');
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      TL_TRY_VOID(number(build ? &done : nullptr, range));
      // After the first out-of-range number nothing more is built, but the rest of the value is
      // still checked.
      if (range) build = false;
    } else {
      return invalid("looking for beginning of value");
    }

    // A value is complete: place it, and close every container that ends right after it.
    while (true) {
      if (stack.empty()) {
        // The range error comes only after the whole value was read, so the reader stands past it
        // and is not broken.
        if (range) return std::unexpected(*range);
        if (build) *out = std::move(done);
        return {};
      }
      Frame& top = stack.back();
      if (build) {
        if (top.object) {
          // operator[] replaces an earlier member with the same key, so with duplicate keys the
          // last one wins.
          top.value[top.key] = std::move(done);
        } else {
          top.value.push_back(std::move(done));
        }
      }
      skipSpace();
      if (i_ >= s_.size()) return eof();
      const char close = top.object ? '}' : ']';
      // A comma leaves the inner loop to read the next element; for an object its key and colon
      // are read first.
      if (s_[i_] == ',') {
        ++i_;
        if (top.object) {
          skipSpace();
          if (i_ >= s_.size()) return eof();
          TL_TRY_VOID(memberKey(build ? &top.key : nullptr));
        }
        break;  // read the next element
      }
      // Otherwise only the container's own closing byte may follow, so "[1}" fails here.
      if (s_[i_] != close) return invalid(top.object ? "after object key:value pair" : "after array element");
      ++i_;
      // The closed container becomes the completed value and is placed in its parent on the next
      // pass of this loop.
      done = std::move(top.value);
      stack.pop_back();
    }
  }
}

// Starts at the opening quote; on success i_ is just past the closing quote.
Result<void> Reader::string(std::string* out) {
  const size_t start = i_;
  ++i_;  // opening quote
  while (true) {
    // Fast run over ordinary bytes.
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      // Raw bytes below 0x20 stop the run and then fail as "in string literal".
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ >= s_.size()) return eof();
    const char c = s_[i_];
    if (c == '"') {
      ++i_;
      // The raw text, quotes included, is decoded only when a result is wanted.
      if (out != nullptr) *out = decodeString(s_.substr(start, i_ - start));
      return {};
    }
    if (c != '\\') return invalid("in string literal");
    ++i_;
    if (i_ >= s_.size()) return eof();
    // clang-format off
    switch (s_[i_]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++i_;
        break;
      case 'u':
        ++i_;
        // Exactly four hex digits are required; decodeString turns them into a code point later.
        for (int k = 0; k < 4; ++k) {
          if (i_ >= s_.size()) return eof();
          if (!isHex(s_[i_])) return invalid("in \\u hexadecimal character escape");
          ++i_;
        }
        break;
      default:
        return invalid("in string escape code");
    }
    // clang-format on
  }
}

// Example: "nulx" fails at the 'x' with "invalid character 'x' in literal null (expecting 'l')",
// and "nul" at the end of the text fails as unexpected end of input.
Result<void> Reader::literal(std::string_view word) {
  for (size_t k = 0; k < word.size(); ++k, ++i_) {
    if (i_ >= s_.size()) return eof();
    if (s_[i_] != word[k]) {
      std::string where = "in literal ";
      where.append(word).append(" (expecting '").push_back(word[k]);
      where.append("')");
      return syntax("invalid character " + quoteChar(static_cast<unsigned char>(s_[i_])) + " " + where);
    }
  }
  return {};
}

// The grammar is checked here; the text is converted only when out is given.
Result<void> Reader::number(Value* out, std::optional<Error>& range) {
  const size_t start = i_;
  auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
  if (s_[i_] == '-') {
    ++i_;
    if (i_ >= s_.size()) return eof();
    if (!digit()) return invalid("in numeric literal");
  }
  // A leading zero takes no more digits, so "012" ends the number after "0" and the caller fails
  // on the '1'.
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
    // The sign is optional but a digit must follow: "1e" and "1e+" hit the end of the input, and
    // "1ex" fails in the exponent.
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= s_.size()) return eof();
    if (!digit()) return invalid("in exponent of numeric literal");
    while (digit()) ++i_;
  }
  if (out != nullptr) {
    auto v = numberValue(s_.substr(start, i_ - start));
    if (v) {
      *out = std::move(*v);
    } else if (!range) {
      // A later failure never replaces the first one.
      range = v.error();
    }
  }
  return {};
}

// Works in two passes: the first looks for the first byte that needs replacing, and when there is
// none, text simply views the input with nothing copied.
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
      // The multibyte sequence is skipped whole; the loop's ++i supplies the last step.
      i += r.len - 1;
    } else if (c == '\\' && i + 1 < in.size()) {
      if (in[i + 1] == 'u') {
        const int v = u4(in, i);
        if (v >= 0xD800 && v <= 0xDBFF) {
          const int lo = u4(in, i + 6);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            // A valid pair is 12 bytes: 11 here plus the loop's ++i.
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
  // Reaching the end means nothing needs replacing.
  if (i >= in.size()) return n;

  n.owned.reserve(in.size() + 16);
  // The prefix already checked is copied whole, and rewriting starts at the first byte that needs
  // it.
  n.owned.append(in.substr(0, i));
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80) {
      const Rune r = decodeRune(in, i);
      if (r.cp < 0) {
        // Each invalid byte becomes one U+FFFD, written as its three UTF-8 bytes, and decoding
        // restarts at the next byte.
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
            // Only the six bytes of the unpaired high escape are replaced, so a following escape
            // is examined on its own.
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
      // Any other escape is copied as its two bytes, so an escaped backslash or quote is never
      // read again as the start of something.
      n.owned.append(in.substr(i, 2));
      i += 2;
      continue;
    }
    n.owned.push_back(static_cast<char>(c));
    ++i;
  }
  // text now views owned, so the Normalised object must outlive any Reader built on its text.
  n.text = n.owned;
  return n;
}

Result<Value> parse(std::string_view input) {
  const Normalised n = normalise(input);
  Reader r(n.text);
  auto v = r.value();
  if (!v) {
    // A number out of range leaves the reader going: a syntax error after it comes first.
    if (!r.broken()) TL_TRY_VOID(r.finish());
    return std::unexpected(v.error());
  }
  TL_TRY_VOID(r.finish());
  return v;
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
    // clang-format off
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
      // The bytes E2 80 A8 and E2 80 A9 are U+2028 and U+2029 in UTF-8; any other sequence
      // starting with E2 is copied byte by byte.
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
    // clang-format on
  }
}

// Bytes that need no escape are not copied one at a time: start marks the first byte not yet
// copied, and each escape flushes the run before it.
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
      // clang-format off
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
          out.push_back(kLowerHexDigits[c >> 4]);
          out.push_back(kLowerHexDigits[c & 0xF]);
      }
      // clang-format on
      ++i;
      start = i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    // Valid non-ASCII runes stay in the run as raw UTF-8; only invalid bytes and U+2028 or U+2029
    // are replaced.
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

// compact passes -1; indented starts at level 0, so top-level members are indented by two spaces.
Result<std::string> compact(const Value& v) { return write(v, -1); }
Result<std::string> compact(const Ordered& v) { return write(v, -1); }
Result<std::string> indented(const Value& v) { return write(v, 0); }
Result<std::string> indented(const Ordered& v) { return write(v, 0); }

}  // namespace tl::json
