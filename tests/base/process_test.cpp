#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/text.h"

namespace tl::process {
namespace {

// Whether a process is gone: no such process, or a zombie nobody has reaped yet. A killed
// process goes as soon as the kernel delivers the signal; this waits for that, with a bound
// far beyond it.
bool gone(const std::string& pidText) {
  const int pid = std::atoi(pidText.c_str());
  if (pid <= 0) return false;
  for (int i = 0; i < 1000; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidField, comm, state;
    stat >> pidField >> comm >> state;
    if (state == "Z") return true;
    ::usleep(10000);
  }
  return false;
}

TEST(ChildProcess, EndsTheWholeGroupPastTheTimeLimitOrTheOutputBound) {
  struct Case {
    std::string name;
    std::string script;  // sh -c; prints the pid of a grandchild first
    Limits limits;
    std::string error;
  } cases[] = {
      {"a child that sleeps",
       "sleep 600 & echo $!; sleep 600",
       {std::chrono::seconds(1), 1 << 20},
       "time limit of 1 s exceeded"},
      {"a child that floods its output",
       "sleep 600 & echo $!; yes flood",
       {std::chrono::seconds(600), 1 << 20},
       "output exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output out;
    const auto r = run(Context::background(), "sh", {"-c", c.script}, "", out, *Settings::process(), {}, c.limits);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_LE(out.combined.size(), c.limits.outputBytes);
    const std::string grandchild = out.combined.substr(0, out.combined.find('\n'));
    EXPECT_TRUE(gone(grandchild)) << "grandchild " << grandchild << " still runs";
  }
}

TEST(ChildProcess, AGrandchildHoldingThePipeDoesNotHoldTheRun) {
  // The child exits at once with its answer; the grandchild keeps the pipe open for ten
  // minutes. The run ends with what the child wrote, and the grandchild goes with it.
  Output out;
  const auto r = run(Context::background(), "sh", {"-c", "sleep 600 & echo $!; echo answer"}, "", out,
                     *Settings::process(), {}, {std::chrono::seconds(600), 1 << 20});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  const std::string grandchild = out.combined.substr(0, out.combined.find('\n'));
  EXPECT_EQ(out.combined, grandchild + "\nanswer\n");
  EXPECT_TRUE(gone(grandchild)) << "grandchild " << grandchild << " still runs";
}

TEST(ChildProcess, TheBudgetBoundsTheChildAndASpentOneStartsNothing) {
  Output out;
  const Context spent = Context::background().withBudget(std::chrono::milliseconds(0));
  const auto refused = run(spent, "sh", {"-c", "echo started"}, "", out, *Settings::process());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "time budget of 0 s spent");
  EXPECT_EQ(out.combined, "");

  const auto cut = run(Context::background().withBudget(std::chrono::seconds(1)), "sh", {"-c", "sleep 600"}, "", out,
                       *Settings::process());
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text, "time budget of 1 s spent");
  EXPECT_EQ(cut.error().kind, ErrorKind::kTimedOut);
}

TEST(ChildProcess, GetsItsSettingsWithoutTheWithheldVariables) {
  // The child's environment is the settings given, whatever the process's own holds.
  Settings::Map values = Settings::process()->all();
  values["DATABASE_PASSWORD"] = "db-secret";
  values["VAPI_API_KEY"] = "vapi-secret";
  values["TRADELOOM_API_KEY"] = "api-secret";
  values["TL_PLAIN_SETTING"] = "plain";
  values["PATH"] = "/nonexistent:/usr/bin:/bin";
  Output out;
  constexpr std::string_view kWithheld[] = {"DATABASE_PASSWORD", "VAPI_API_KEY", "TRADELOOM_API_KEY"};
  const auto r = run(Context::background(), "sh", {"-c", "env"}, "", out, Settings(values), kWithheld);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_NE(out.combined.find("TL_PLAIN_SETTING=plain\n"), std::string::npos);
  EXPECT_NE(out.combined.find("PATH=/nonexistent:/usr/bin:/bin\n"), std::string::npos);
  const std::string lines = "\n" + out.combined;
  for (const char* secret :
       {"db-secret", "vapi-secret", "api-secret", "\nDATABASE_PASSWORD=", "\nVAPI_API_KEY=", "\nTRADELOOM_API_KEY="}) {
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
  }
  // The program is looked up on the settings' PATH.
  Settings::Map noPath = values;
  noPath["PATH"] = "/nonexistent";
  const auto missing = run(Context::background(), "sh", {"-c", "true"}, "", out, Settings(noPath));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "exec: \"sh\": executable file not found in $PATH");
}

TEST(ChildProcess, StatusesAndStartFailuresKeepTheirTexts) {
  Output out;
  auto r = run(Context::background(), "sh", {"-c", "echo partial; exit 3"}, "", out, *Settings::process());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "exit status 3");
  EXPECT_EQ(out.combined, "partial\n");
  r = run(Context::background(), "tl-no-such-program", {}, "", out, *Settings::process());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "exec: \"tl-no-such-program\": executable file not found in $PATH");
}

TEST(ClipText, CutsAtACharacterBoundaryAndSaysWhatWasLeftOut) {
  EXPECT_EQ(clipText("short", 16), "short");
  EXPECT_EQ(clipText("abcdef", 4), "abcd\u2026 (6 bytes)");
  // "é" is two bytes: a cut inside it moves before it.
  EXPECT_EQ(clipText("ab\xC3\xA9z", 3), "ab\u2026 (5 bytes)");
}

}  // namespace
}  // namespace tl::process
