/*
 * UTF-8 helpers built on decodeRune, which reads one code point strictly and reports a malformed
 * byte as -1 with length 1. The functions that walk code points step through it, so trimming,
 * lowering, clipping and escaping never split a valid sequence and handle each bad byte on its
 * own. appendEscaped is shared by goQuote, escapeText and escapeNonPrinting, which differ only in
 * whether quotes are escaped and wrapped.
 */
#include "base/text.h"

namespace tl {

namespace {

// True exactly for the code points of Unicode's White_Space property, the range U+2000 to U+200A
// among them.
bool isUnicodeSpace(int32_t cp) {
  // clang-format off
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
  // clang-format on
}

// Code points that do not print, beyond the control characters: format characters,
// separators other than the ASCII space, surrogates, private use and non-characters.
bool isNonPrinting(int32_t cp) {
  // C0 controls, DEL and the C1 controls.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0xAD || cp == 0x061C || cp == 0x180E) return true;
  if (cp != ' ' && isUnicodeSpace(cp)) return true;
  if (cp >= 0x200B && cp <= 0x200F) return true;
  if (cp >= 0x202A && cp <= 0x202E) return true;
  if (cp >= 0x2060 && cp <= 0x206F) return true;
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return true;
  // The last two code points of every plane (U+FFFE, U+FFFF, U+1FFFE and so on) are
  // non-characters.
  if ((cp & 0xFFFE) == 0xFFFE) return true;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return true;
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;
  // Planes 15 and 16 are private use.
  if (cp >= 0xF0000) return true;
  if (cp >= 0xE0000 && cp <= 0xE007F) return true;
  return false;
}

}  // namespace

// Two digits per byte, high nibble first: bytes 0xAB, 0x05 give "ab05".
std::string lowerHex(const unsigned char* data, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kLowerHexDigits[data[i] >> 4]);
    out.push_back(kLowerHexDigits[data[i] & 0xF]);
  }
  return out;
}

// Decodes the sequence at s[i] (i must be below s.size()) into a code point and its length;
// anything malformed gives {-1, 1} so callers move past one byte. For E2 80 8B, cp goes 2, 0x80,
// 0x200B, length 3.
Rune decodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  int32_t cp;
  // The first continuation byte's range is narrowed per lead byte to refuse overlong forms (E0,
  // F0), surrogates (ED) and values above U+10FFFF (F4); C0, C1 and F5 to FF never lead.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {-1, 1};
  }
  // All `need` continuation bytes must lie inside s; a sequence cut off by the end counts as one
  // bad byte.
  if (i + need >= s.size()) return {-1, 1};
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1};
}

// Encodes cp in one to four bytes by its size; the callers here pass code points that decodeRune
// produced.
void appendRune(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Each byte decodeRune rejects becomes U+FFFD on its own, so a trailing E2 80 turns into two
// replacement characters; valid sequences are copied unchanged.
std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.cp < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

// Both ends drop Unicode White_Space, not only ASCII; a malformed byte stops the trim and stays in
// the result.
std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const Rune r = decodeRune(s, b);
    if (r.cp < 0 || !isUnicodeSpace(r.cp)) break;
    b += r.len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last sequence (at most 4 bytes).
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const Rune r = decodeRune(s, start);
    // The last sequence counts only when it decodes and ends exactly at e; a stray continuation
    // byte stops the trim.
    if (r.cp < 0 || start + r.len != e || !isUnicodeSpace(r.cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Only A to Z change; bytes from 0x80 up pass through, so UTF-8 stays valid.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Folds ASCII letters and the two code points whose lower case is an ASCII letter: U+0130 to i,
// and the Kelvin sign U+212A to k. The result can be shorter than s, so offsets found in it do not
// map back.
std::string lowerForSearch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.cp == 0x130) {
      out.push_back('i');
    } else if (r.cp == 0x212A) {
      out.push_back('k');
    } else if (r.len == 1 && s[i] >= 'A' && s[i] <= 'Z') {
      out.push_back(static_cast<char>(s[i] - 'A' + 'a'));
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.len)));
    }
    i += static_cast<size_t>(r.len);
  }
  return out;
}

std::string_view trimTrailingCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string_view trimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

namespace {

// Appends `s` with the escapes of goQuote; quotes and backslashes are escaped only when
// `quotes` is set.
void appendEscaped(std::string& out, std::string_view s, bool quotes) {
  // A malformed byte comes out as \x and two hex digits (0xFF as \xff), so the output shows what
  // was there and stays valid UTF-8.
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.cp < 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out.append("\\x").push_back(kLowerHexDigits[b >> 4]);
      out.push_back(kLowerHexDigits[b & 0xF]);
      i += 1;
      continue;
    }
    const int32_t c = r.cp;
    i += r.len;
    if (quotes && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (!isNonPrinting(c)) {
      appendRune(out, static_cast<uint32_t>(c));
      continue;
    }
    // clang-format off
    switch (c) {
      case '\a': out.append("\\a"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\v': out.append("\\v"); continue;
      default: break;
    }
    // clang-format on
    if (c < ' ' || c == 0x7F) {
      // C0 controls without a letter escape, and DEL, take two digits: 0x01 gives \x01.
      out.append("\\x").push_back(kLowerHexDigits[c >> 4]);
      out.push_back(kLowerHexDigits[c & 0xF]);
    } else if (c < 0x10000) {
      out.append("\\u");
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHexDigits[(c >> shift) & 0xF]);
    } else {
      out.append("\\U");
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHexDigits[(c >> shift) & 0xF]);
    }
  }
}

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  appendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

// Keeps whole code points up to maxBytes, then appends an ellipsis and the original size, so the
// result can exceed maxBytes. For "héllo" (6 bytes) and maxBytes 2, é would end at byte 3, giving
// "h… (6 bytes)".
std::string clipText(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  size_t cut = 0;
  while (cut < s.size()) {
    const auto len = static_cast<size_t>(decodeRune(s, cut).len);
    if (cut + len > maxBytes) break;
    cut += len;
  }
  return std::string(s.substr(0, cut)) + "\u2026 (" + std::to_string(s.size()) + " bytes)";
}

std::string escapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, true);
  return out;
}

std::string escapeNonPrinting(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false);
  return out;
}

// Splits on commas and trims each entry, dropping empty ones: "a, ,b," gives a and b, and "" gives
// none. The `<=` lets the piece after the last comma be read, and the views point into `list`,
// which must outlive them.
std::vector<std::string_view> listEntries(std::string_view list) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = trimSpace(list.substr(start, end - start));
    if (!entry.empty()) out.push_back(entry);
    start = end + 1;
  }
  return out;
}

}  // namespace tl
