// Text helpers shared by every subsystem: white-space trimming with the Unicode notion of
// white space, line-ending removal, and Go-style double-quoted text for "%q" placeholders
// (and its escapes alone, for bare fields).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tl {

// The hexadecimal digits in lower case, by value.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// The bytes as lower-case hexadecimal, two digits a byte.
std::string lowerHex(const unsigned char* data, size_t n);

// Removes leading and trailing white space: ASCII \t \n \v \f \r and space, plus the Unicode
// white-space characters U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000 (UTF-8 encoded).
std::string_view trimSpace(std::string_view s);

// The entries of a comma-separated list, each trimmed of white space; empty ones left out.
std::vector<std::string_view> listEntries(std::string_view list);

// ASCII letters lower-cased; other bytes unchanged.
std::string asciiLower(std::string_view s);

// Lower-cased for a search by an ASCII needle: ASCII letters lowered, and the two code points
// whose simple lower case is ASCII, U+0130 (to "i") and U+212A KELVIN SIGN (to "k"), folded
// too; every other byte unchanged. A lower-case ASCII needle is found in the result exactly
// when it is found in the fully lower-cased text.
std::string lowerForSearch(std::string_view s);

// Removes every trailing carriage return and line feed.
std::string_view trimTrailingCRLF(std::string_view s);

// Removes every trailing occurrence of `c`.
std::string_view trimRight(std::string_view s, char c);

// The text in double quotes with backslash escapes for quotes, backslashes and characters
// that do not print: \a \b \f \n \r \t \v, \xHH for other control bytes and invalid UTF-8,
// \uHHHH or \UHHHHHHHH for non-printing code points. Printable Unicode stays as it is.
std::string goQuote(std::string_view s);

// The text as goQuote writes it, without the surrounding quotes: for a field written bare in
// a line of human output. Whatever the text holds it stays on its line and sends no control
// to a terminal; printable text without quotes or backslashes comes out unchanged.
std::string escapeText(std::string_view s);

// Only what does not print escaped as goQuote escapes it (control characters, non-printing
// code points, invalid UTF-8); quotes and backslashes stay. For a peer's diagnostic text (an
// error body) that must stay on one line yet read as the peer wrote it.
std::string escapeNonPrinting(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or
// {-1, 1} for an invalid byte.
struct Rune {
  int32_t cp;
  int len;
};
Rune decodeRune(std::string_view s, size_t i);

// Appends the UTF-8 encoding of a code point.
void appendRune(std::string& out, uint32_t cp);

// Returns s with every invalid UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

// At most `maxBytes` of `s` (cut before a character that would not fit whole), followed by
// "… (%d bytes)", the size of the whole, when anything was left out: for quoting outside
// text of unknown size in a message or a report.
std::string clipText(std::string_view s, size_t maxBytes);

}  // namespace tl
