// Zone files read without the C library's zone code: the system database's files against known
// offsets, on both sides of transitions and past the last one a file lists (where the rule at
// its end applies), and a rule-only file made here.
#include "base/tzif.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tl {
namespace {

int64_t at(int y, unsigned m, unsigned d, int h, int min = 0, int s = 0) {
  using namespace std::chrono;
  return (sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s}).time_since_epoch().count();
}

TEST(ZoneFile, TheSystemsZonesGiveTheirKnownOffsets) {
  struct Case {
    std::string zone;
    int64_t when;
    int offset;
  } cases[] = {
      {"America/Los_Angeles", at(2026, 1, 15, 12), -28800},
      {"America/Los_Angeles", at(2026, 7, 15, 12), -25200},
      {"America/Los_Angeles", at(2026, 3, 8, 9, 59, 59), -28800},  // the spring change at 10:00 UTC
      {"America/Los_Angeles", at(2026, 3, 8, 10), -25200},
      {"America/Los_Angeles", at(2026, 11, 1, 8, 59, 59), -25200},  // the autumn change at 09:00 UTC
      {"America/Los_Angeles", at(2026, 11, 1, 9), -28800},
      {"America/Los_Angeles", at(1944, 7, 1, 12), -25200},  // war time
      {"America/Los_Angeles", at(2099, 7, 1, 12), -25200},  // past any listed transition: the rule
      {"America/Los_Angeles", at(2099, 12, 1, 12), -28800},
      {"America/Los_Angeles", at(2099, 3, 8, 10), -25200},  // second Sunday of March 2099
      {"America/Los_Angeles", at(2099, 3, 8, 9, 59, 59), -28800},
      {"Australia/Sydney", at(2099, 1, 15, 0), 39600},  // the southern summer
      {"Australia/Sydney", at(2099, 7, 15, 0), 36000},
      {"UTC", at(2026, 7, 15, 0), 0},
      {"Asia/Kolkata", at(2026, 7, 15, 0), 19800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " " + std::to_string(c.when));
    auto z = ZoneFile::read("/usr/share/zoneinfo/" + c.zone);
    ASSERT_TRUE(z.has_value()) << z.error().text;
    EXPECT_EQ(z->offsetAt(c.when), c.offset);
  }
}

// A version 2 file with no transitions at all: the rule at its end says everything.
TEST(ZoneFile, ARuleOnlyFile) {
  const auto header = [](char version, uint32_t types, uint32_t chars) {
    std::string h = "TZif";
    h += version;
    h += std::string(15, '\0');
    const uint32_t counts[] = {0, 0, 0, 0, types, chars};
    for (uint32_t c : counts) {
      h += static_cast<char>(c >> 24);
      h += static_cast<char>(c >> 16);
      h += static_cast<char>(c >> 8);
      h += static_cast<char>(c);
    }
    return h;
  };
  // One type of -8 h, standard, abbreviation "PST".
  const std::string type = std::string("\xff\xff\x8f\x80", 4) + std::string("\x00\x00", 2) + std::string("PST\0", 4);
  const std::string file = header('2', 1, 4) + type + header('2', 1, 4) + type + "\nPST8PDT,M3.2.0,M11.1.0\n";
  auto z = ZoneFile::parse(file);
  ASSERT_TRUE(z.has_value()) << z.error().text;
  EXPECT_EQ(z->offsetAt(at(2030, 1, 1, 0)), -28800);
  EXPECT_EQ(z->offsetAt(at(2030, 7, 1, 0)), -25200);
  EXPECT_EQ(z->offsetAt(at(2030, 3, 10, 10)), -25200);  // 02:00 PST on the second Sunday
  EXPECT_EQ(z->offsetAt(at(2030, 3, 10, 9, 59, 59)), -28800);
  EXPECT_EQ(z->offsetAt(at(2030, 11, 3, 9)), -28800);  // 02:00 PDT on the first Sunday of November

  for (const std::string& bad : {std::string("TZif"), file.substr(0, 60), std::string("PST8PDT\n"),
                                header('2', 1, 4) + type + header('2', 1, 4) + type + "\nPST8PDT,M13.2.0,M11.1.0\n"}) {
    SCOPED_TRACE(bad.size());
    auto r = ZoneFile::parse(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with("not a time-zone file: ")) << r.error().text;
  }
}

}  // namespace
}  // namespace tl
