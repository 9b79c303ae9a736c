/*
 * Tests the JSON writer and reader. The writer, through compact and indented, is checked for
 * string escaping, shortest number forms, byte-ordered keys in Value maps and insertion order in
 * Ordered records, and two-space layout. The reader is checked as a whole-text parse for its error
 * texts, its repair of broken UTF-8 and surrogate escapes, the nesting limit and number range. It
 * is also checked as the streaming Reader, which steps through objects and arrays, builds a Value
 * only on value(), returns raw text on skip(), and turns broken after a syntax error.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tl::json {
namespace {

// value() on a failed result throws, so a writer error fails the calling test instead of being
// compared.
std::string compactOf(const Value& v) { return compact(v).value(); }

TEST(JsonWriter, EscapesStringsLikeTheWireExpects) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"caf\u00e9 \u2014 \U0001F600", "\"caf\u00e9 \u2014 \U0001F600\""},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(compactOf(Value(c.in)), c.want);
  }
}

TEST(JsonWriter, WritesNumbersInShortestForm) {
  // Integers print exactly up to the uint64 maximum. Doubles drop a trailing .0, and they switch
  // to exponent form from 1e21 up and below 1e-6. NaN and infinity cannot be written.
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {Value(0), "0"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(1.0), "1"},
      {Value(2.5), "2.5"},
      {Value(0.1), "0.1"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(1e-7), "1e-7"},
      {Value(0.000001), "0.000001"},
      {Value(-1.5e-10), "-1.5e-10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(compactOf(c.in), c.want);
  }
  EXPECT_FALSE(compact(Value(std::nan(""))).has_value());
  EXPECT_EQ(compact(Value(std::numeric_limits<double>::infinity())).error().text, "json: unsupported value");
}

TEST(JsonWriter, MapsInByteOrderRecordsInDeclaredOrder) {
  // Keys sort by bytes, so B and _ come before lowercase and the two-byte é sorts last; Ordered
  // keeps insertion order, and the Value nested in it keeps its own byte order.
  Value map = {{"b", 1}, {"a", 2}, {"B", 3}, {"\u00e9", 4}, {"_", 5}};
  EXPECT_EQ(compactOf(map), R"({"B":3,"_":5,"a":2,"b":1,"é":4})");
  Ordered rec = Ordered::object();
  rec["zeta"] = 1;
  rec["alpha"] = map;
  EXPECT_EQ(compact(rec).value(), R"({"zeta":1,"alpha":{"B":3,"_":5,"a":2,"b":1,"é":4}})");
}

TEST(JsonWriter, IndentsTwoSpacesAndKeepsEmptyContainersOnOneLine) {
  Value v = {{"list", {1, Value::object(), Value::array()}}, {"name", "x"}, {"nested", {{"k", nullptr}}}};
  EXPECT_EQ(indented(v).value(),
            "{\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"name\": \"x\",\n"
            "  \"nested\": {\n"
            "    \"k\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(indented(Value::object()).value(), "{}");
}

TEST(JsonReader, ReportsSyntaxErrorsWithReadableTexts) {
  // Each text names the offending character and what was expected; a leading zero ends the number,
  // so 01 fails after the top-level value, and input cut off anywhere reports unexpected end.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\q\"", "invalid character 'q' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parse(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.want);
  }
}

TEST(JsonReader, AcceptsWhatTheWireMaySendAndRepairsBrokenText) {
  EXPECT_EQ(parse(" {\"a\" : [1, -0.5e2, true, false, null, \"x\"]} \n").value(),
            Value({{"a", {1, -50.0, true, false, nullptr, "x"}}}));
  // Invalid UTF-8 and unpaired surrogate escapes become U+FFFD instead of failing.
  EXPECT_EQ(parse("\"a\xff"
                  "b\"")
                .value(),
            Value("a\uFFFDb"));
  // A high surrogate escape without a following low one, and a lone low one, each become U+FFFD; a
  // proper pair joins into one code point.
  EXPECT_EQ(parse(R"("\ud800x")").value(), Value("\uFFFDx"));
  EXPECT_EQ(parse(R"("\udc00")").value(), Value("\uFFFD"));
  EXPECT_EQ(parse(R"("\ud83d\ude00")").value(), Value("\U0001F600"));
  EXPECT_EQ(parse(R"("\\ud800")").value(), Value("\\ud800"));  // an escaped backslash, not an escape
}

TEST(JsonReader, RefusesNestingBeyondTheLimitWithoutCrashing) {
  // Exactly kMaxDepth nested arrays parse, while a million open brackets must fail with the depth
  // error without crashing.
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok).has_value());
  const std::string deep(1'000'000, '[');
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "exceeded max depth");
}

TEST(JsonReader, NumbersKeepTheirRangeAndOnlyOverflowFails) {
  // The unsigned maximum and the signed minimum stay exact integers. One past the unsigned maximum
  // becomes a double, and 1e-400 rounds to zero, so only overflow fails.
  EXPECT_TRUE(parse("18446744073709551615").value().is_number_unsigned());
  EXPECT_EQ(parse("18446744073709551615").value(), Value(uint64_t{18446744073709551615u}));
  EXPECT_EQ(parse("-9223372036854775808").value(), Value(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(parse("18446744073709551616").value(), Value(18446744073709551616.0));
  EXPECT_EQ(parse("[1e-400, -0.5E+1, 1.50]").value(), Value({0.0, -5.0, 1.5}));
  struct Case {
    std::string in, want;
  } cases[] = {
      {"1e400", "number 1e400 is out of range"},
      {"{\"a\":[1,{\"b\":-1E+999}]}", "number -1E+999 is out of range"},
      {"1" + std::string(60, '0') + "e400", "number 1" + std::string(31, '0') + "... is out of range"},
      // A syntax error anywhere wins over a number out of range.
      {"[1e400, x]", "invalid character 'x' looking for beginning of value"},
      {"[1e400] x", "invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parse(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.want);
  }
}

TEST(JsonReader, ReadsMemberByMemberBuildingOnlyWhatIsAskedFor) {
  const std::string text =
      R"( {"id" : 12345678901234567890123, "m":{"id":1,"x":[2]}, "\u0069d2":"s", "big":[1e400,{"k":2}], "z":1} )";
  // skip returns a value's raw text unconverted, so an integer wider than 64 bits is still
  // readable, while keys are unescaped before nextKey returns them.
  Reader r(text);
  ASSERT_TRUE(r.enterObject().has_value());
  EXPECT_EQ(r.nextKey().value(), "id");
  EXPECT_EQ(r.skip().value(), "12345678901234567890123");
  EXPECT_EQ(r.nextKey().value(), "m");
  EXPECT_EQ(r.value().value(), Value({{"id", 1}, {"x", {2}}}));
  EXPECT_EQ(r.nextKey().value(), "id2");
  EXPECT_EQ(r.skip().value(), "\"s\"");
  EXPECT_EQ(r.nextKey().value(), "big");
  auto big = r.value();  // fails, but the reader is past the whole value
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text, "number 1e400 is out of range");
  // A range error inside a value leaves the reader usable; the syntax error in the next Reader
  // breaks it, after which calls keep failing.
  EXPECT_FALSE(r.broken());
  EXPECT_EQ(r.nextKey().value(), "z");
  EXPECT_EQ(r.skip().value(), "1");
  EXPECT_EQ(r.nextKey().value(), std::nullopt);
  EXPECT_TRUE(r.finish().has_value());

  Reader bad(R"({"a":1 "b":2})");
  ASSERT_TRUE(bad.enterObject().has_value());
  EXPECT_EQ(bad.nextKey().value(), "a");
  EXPECT_EQ(bad.skip().value(), "1");
  EXPECT_EQ(bad.nextKey().error().text, "invalid character '\"' after object key:value pair");
  EXPECT_TRUE(bad.broken());
  EXPECT_FALSE(bad.skip().has_value());

  // Entered objects count toward the nesting limit.
  const std::string deep = "{\"a\":" + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + "}";
  // The entered object takes one level, so kMaxDepth minus one arrays fit inside it and kMaxDepth
  // arrays exceed the limit.
  Reader fits(deep);
  ASSERT_TRUE(fits.enterObject().has_value());
  EXPECT_EQ(fits.nextKey().value(), "a");
  EXPECT_TRUE(fits.skip().has_value());
  const std::string tooDeep = "{\"a\":" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}";
  Reader over(tooDeep);
  ASSERT_TRUE(over.enterObject().has_value());
  EXPECT_EQ(over.nextKey().value(), "a");
  EXPECT_EQ(over.skip().error().text, "exceeded max depth");
}

TEST(JsonReader, ReadsAnArrayElementByElement) {
  Reader r(R"( [ {"a":1} , null,[2] ] )");
  ASSERT_TRUE(r.enterArray().has_value());
  EXPECT_TRUE(r.nextElement().value());
  EXPECT_EQ(r.value().value(), Value({{"a", 1}}));
  EXPECT_TRUE(r.nextElement().value());
  EXPECT_EQ(r.skip().value(), "null");
  EXPECT_TRUE(r.nextElement().value());
  EXPECT_EQ(r.value().value(), Value({2}));
  EXPECT_FALSE(r.nextElement().value());
  EXPECT_TRUE(r.finish().has_value());

  Reader empty("[]");
  ASSERT_TRUE(empty.enterArray().has_value());
  EXPECT_FALSE(empty.nextElement().value());

  struct Case {
    std::string text, error;
  } cases[] = {
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reader bad(c.text);
    ASSERT_TRUE(bad.enterArray().has_value());
    // Steps through the array as a consumer would, at most three rounds, stopping at the first
    // failure, which this result holds.
    Result<void> failed = {};
    for (int i = 0; i < 3 && failed; ++i) {
      auto more = bad.nextElement();
      if (!more) {
        failed = std::unexpected(more.error());
      } else if (*more) {
        if (auto v = bad.skip(); !v) failed = std::unexpected(v.error());
      }
    }
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, c.error);
  }
  EXPECT_EQ(Reader("{}").enterArray().error().text, "invalid character '{' looking for beginning of array");
}

TEST(JsonCompactRaw, RemovesSpaceOutsideStringsAndEscapesInside) {
  std::string out;
  // Spaces between tokens are removed while the one inside the key stays; <, &, > and U+2028
  // inside strings gain escapes, and escapes already present pass through unchanged.
  appendCompactRaw(out, "{ \"a b\" : [ 1 , \"<&>\u2028\" ], \"c\":\"\\u003c\\\"\" }");
  EXPECT_EQ(out, R"({"a b":[1,"\u003c\u0026\u003e\u2028"],"c":"\u003c\""})");
}

}  // namespace
}  // namespace tl::json
