/*
 * Table tests pin the text helpers: trimming of ASCII and Unicode white space, quoting and
 * escaping of control, invalid and invisible characters, escaping of only what does not print, and
 * replacement of invalid UTF-8.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace tl {
namespace {

// Only characters counted as white space are cut, so invalid bytes and zero-width characters stay,
// and an all-white-space input becomes empty.
TEST(TrimSpace, RemovesAsciiAndUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b \t\r\n", "a b"},        {"\u00a0\u3000x\u2003\u0085", "x"}, {"\v\f", ""}, {"", ""},
      {"\xff x \xff", "\xff x \xff"},  // invalid bytes are not white space
      {"\u200bx", "\u200bx"},          // zero-width space is not white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

// Printable non-ASCII letters pass through, while control, invalid and invisible characters become
// escapes; a code point above U+FFFF takes the eight-digit form in lowercase hex.
TEST(GoQuote, EscapesLikeStrconvQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"get_sales_dashboard", R"("get_sales_dashboard")"}, {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},           {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\u00e9 \u2014", "\"caf\u00e9 \u2014\""},        {"\xff", R"("\xff")"},
      {"\u200b\u00ad\u2028", R"("\u200b\u00ad\u2028")"},   {"\U000E0001", R"("\U000e0001")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(goQuote(c.in), c.want);
  }
}

// A CR LF inside a value comes out as the four characters \r\n, so the result holds no real line
// break.
TEST(EscapeText, QuotesEscapesWithoutTheQuotes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Lead-01", "Lead-01"},
      {"+1******0123", "+1******0123"},
      {"a b caf\u00e9", "a b caf\u00e9"},
      {"", ""},
      {"id\r\nstatus_count_queued=99", R"(id\r\nstatus_count_queued=99)"},
      {"\x1b[31mred\a", R"(\x1b[31mred\a)"},
      {"a\"b\\c", R"(a\"b\\c)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeText(c.in), c.want);
  }
}

// Quotes and backslashes stay as they are here; only control and invalid bytes are escaped.
TEST(EscapeNonPrinting, OnlyWhatDoesNotPrint) {
  EXPECT_EQ(escapeNonPrinting("{\"message\":\"a\\b\"}"), "{\"message\":\"a\\b\"}");
  EXPECT_EQ(escapeNonPrinting("line\r\n\x1b[2J\xff"), R"(line\r\n\x1b[2J\xff)");
}

// Each byte of a broken sequence gets its own U+FFFD, so each two-byte fragment here yields two
// replacements.
TEST(Utf8, ReplacesEachInvalidByte) {
  EXPECT_EQ(toValidUtf8("a\xe2\x82z\xc0\x80"), "a\uFFFD\uFFFDz\uFFFD\uFFFD");
  EXPECT_EQ(toValidUtf8("ok \U0001F600"), "ok \U0001F600");
}

}  // namespace
}  // namespace tl
