// The settings of the process: read once, never written by the program.
#include "base/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/binaries.h"

namespace tl {
namespace {

TEST(Settings, TheProcessSettingsAreReadOnce) {
  const auto first = Settings::process();
  ASSERT_TRUE(first->get("PATH").has_value());
  // A change of the environment after the first reading is not seen: every part of the
  // program works from the one value.
  ::setenv("TL_SETTINGS_LATE", "late", 1);
  EXPECT_FALSE(Settings::process()->get("TL_SETTINGS_LATE").has_value());
  EXPECT_EQ(Settings::process().get(), first.get());
  ::unsetenv("TL_SETTINGS_LATE");
  const Settings s(Settings::Map{{"A", "1"}, {"EMPTY", ""}});
  EXPECT_EQ(s.value("A"), "1");
  EXPECT_EQ(s.get("EMPTY"), std::optional<std::string_view>(""));
  EXPECT_FALSE(s.get("B").has_value());
  EXPECT_EQ(s.value("B"), "");
}

// Nothing in the program's sources writes the environment or a zone into it; the
// ThreadSanitizer build's witness (tests/tsan) catches a library that would, at run time.
TEST(Settings, NothingInTheSourcesWritesTheEnvironment) {
  const std::regex writes(R"(\b(setenv|unsetenv|putenv|clearenv|tzset)\s*\(|\benviron\s*=[^=]|"TZ=)");
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(test::kSourceDir + "/src")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    std::smatch m;
    EXPECT_FALSE(std::regex_search(body, m, writes)) << entry.path() << ": " << m.str();
  }
  EXPECT_GT(files, 50);
}

}  // namespace
}  // namespace tl
