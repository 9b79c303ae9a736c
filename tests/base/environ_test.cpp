/*
 * Checks that an Edit reads the live environment and buffers set calls until commit installs them.
 * After that, the C library's setenv, unsetenv and getenv keep working on the installed
 * environment, and a fresh Edit sees their changes.
 */
#include "base/environ.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tl::env {
namespace {

// Maps an absent variable to a marker, so an unset name and an empty value compare differently.
std::string get(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

TEST(EnvironmentEdit, ChangesNothingUntilCommittedThenWorksWithTheLibc) {
  ::setenv("TL_ENV_A", "before", 1);
  ::unsetenv("TL_ENV_B");
  Edit edit;
  EXPECT_EQ(edit.get("TL_ENV_A"), "before");
  EXPECT_EQ(edit.get("TL_ENV_B"), std::nullopt);
  edit.set("TL_ENV_A", "after");
  // Setting the same name twice keeps the later value, as the get just below shows.
  edit.set("TL_ENV_B", "");
  edit.set("TL_ENV_B", "new");
  EXPECT_EQ(edit.get("TL_ENV_B"), "new");
  EXPECT_EQ(get("TL_ENV_A"), "before");
  EXPECT_EQ(get("TL_ENV_B"), "<unset>");

  edit.commit();
  EXPECT_EQ(get("TL_ENV_A"), "after");
  EXPECT_EQ(get("TL_ENV_B"), "new");
  EXPECT_NE(get("PATH"), "<unset>");  // everything else is still there

  // The C library's own calls go on working on the installed environment.
  ::setenv("TL_ENV_C", "c", 1);
  ::unsetenv("TL_ENV_A");
  EXPECT_EQ(get("TL_ENV_A"), "<unset>");
  EXPECT_EQ(get("TL_ENV_B"), "new");
  EXPECT_EQ(get("TL_ENV_C"), "c");
  Edit again;
  EXPECT_EQ(again.get("TL_ENV_C"), "c");
  ::unsetenv("TL_ENV_B");
  ::unsetenv("TL_ENV_C");
}

}  // namespace
}  // namespace tl::env
