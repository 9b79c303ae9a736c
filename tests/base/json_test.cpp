#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tl::json {
namespace {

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
  EXPECT_EQ(parse("\"a\xff" "b\"").value(), Value("a\uFFFDb"));
  EXPECT_EQ(parse(R"("\ud800x")").value(), Value("\uFFFDx"));
  EXPECT_EQ(parse(R"("\udc00")").value(), Value("\uFFFD"));
  EXPECT_EQ(parse(R"("\ud83d\ude00")").value(), Value("\U0001F600"));
  EXPECT_EQ(parse(R"("\\ud800")").value(), Value("\\ud800"));  // an escaped backslash, not an escape
}

TEST(JsonReader, RefusesNestingBeyondTheLimitWithoutCrashing) {
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok).has_value());
  const std::string deep(1'000'000, '[');
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "exceeded max depth");
}

TEST(JsonScan, ReturnsTopLevelMembersWithRawValues) {
  const std::string text = R"( {"id" : 12345678901234567890123, "m":{"id":1,"x":[2]}, "\u0069d2":"s"} )";
  auto members = scanObject(text).value();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "id");
  EXPECT_EQ(members[0].raw, "12345678901234567890123");
  EXPECT_EQ(members[1].key, "m");
  EXPECT_EQ(members[1].raw, R"({"id":1,"x":[2]})");
  EXPECT_EQ(members[2].key, "id2");
  EXPECT_EQ(members[2].raw, R"("s")");
  EXPECT_EQ(scanObject("[1]").error().text, "not an object");
  EXPECT_FALSE(scanObject("{\"a\":}").has_value());
}

TEST(JsonCompactRaw, RemovesSpaceOutsideStringsAndEscapesInside) {
  std::string out;
  appendCompactRaw(out, "{ \"a b\" : [ 1 , \"<&>\u2028\" ], \"c\":\"\\u003c\\\"\" }");
  EXPECT_EQ(out, R"({"a b":[1,"\u003c\u0026\u003e\u2028"],"c":"\u003c\""})");
}

}  // namespace
}  // namespace tl::json
