/*
 * Pins path-segment escaping, which percent-encodes slash, space, hash and non-ASCII bytes but
 * keeps unreserved and sub-delimiter characters, and query encoding, which sorts keys and writes
 * spaces as plus.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace tl::url {
namespace {

TEST(PathEscape, KeepsSegmentSafeCharactersOnly) {
  EXPECT_EQ(pathEscape("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(pathEscape("#1001"), "%231001");
  EXPECT_EQ(pathEscape("AZaz09-_.~$&+:=@"), "AZaz09-_.~$&+:=@");
  EXPECT_EQ(pathEscape("?%;,'\"\u00e9"), "%3F%25%3B%2C%27%22%C3%A9");
  EXPECT_EQ(pathEscape(".."), "..");
}

TEST(Query, EncodesPairsInKeyOrder) {
  EXPECT_EQ(encodeQuery({{"sku", "AB 1"}, {"limit", "5"}}), "limit=5&sku=AB+1");
  EXPECT_EQ(encodeQuery({{"query", "a&b=c+d/\u00e9~"}}), "query=a%26b%3Dc%2Bd%2F%C3%A9~");
  EXPECT_EQ(encodeQuery({}), "");
}

}  // namespace
}  // namespace tl::url
