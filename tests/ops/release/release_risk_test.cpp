/*
 * Tests the release risk command. It finds the repository root with git, runs
 * scripts/release_risk_report.py under python3 from that root with --repo <root> --json, and
 * decodes the script's JSON into a ReleaseRiskReport. Each fixture test gets a fresh git
 * repository as its working directory and writes the script it needs. It then checks the report
 * through toJson and writeHumanReleaseRisk, or checks the error text. The last test swaps the
 * process runner in Deps to record both child calls instead of running them.
 */
#include "ops/release/release_risk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "ops/config.h"

namespace tl::ops {
namespace {

namespace fs = std::filesystem;

// A throwaway git repository with a scripts/release_risk_report.py of the test's choosing,
// entered as the working directory for the test.
class ReleaseRiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // The process id and test name keep parallel test processes and successive tests out of each
    // other's directories.
    dir_ = fs::temp_directory_path() / ("tl-release-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier run with the same pid and test name left behind before the
    // scripts directory is made.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "scripts");
    fs::current_path(dir_);
    process::Output out;
    // git gets the path explicitly. On failure its output is printed with the assertion.
    ASSERT_TRUE(process::run(Context::background(), "git", {"init", "-q", dir_.string()}, "", out, *Settings::process())
                    .has_value())
        << out.combined;
  }
  void TearDown() override {
    // The old directory is restored before the removal, so the process never stays inside a
    // deleted directory.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // std::ofstream truncates by default, so each call replaces the script. The failure-case loop
  // relies on this.
  void script(const std::string& body) { std::ofstream(dir_ / "scripts" / "release_risk_report.py") << body; }
  // Defaults to the process's own settings. A test passes a modified map to change PATH for the
  // children.
  Result<ReleaseRiskReport> run(std::shared_ptr<const Settings> settings = Settings::process()) {
    CLI cli = New();
    cli.settings = std::move(settings);
    return releaseRisk(cli, Context::background());
  }

  fs::path old_, dir_;
};

TEST_F(ReleaseRiskTest, PassesTheScriptsReportOnAndRunsItFromTheRoot) {
  // The script asserts its own arguments, so a wrong argument list or a --repo that differs from
  // its working directory makes python exit non-zero and fails the run.
  script(R"(import json, os, sys
assert sys.argv[1:] == ["--repo", os.getcwd(), "--json"], sys.argv
print(json.dumps({"command": "release risk", "branch_status": "ahead 2", "ahead_count": 2,
  "changed_file_count": 3, "changed_file_categories": {"frontend": 1, "backend": 2},
  "frontend_publish_trigger": True, "frontend_publish_trigger_paths": ["web/index.html"],
  "explicit_approval_required": True, "safe_to_push_without_approval": False,
  "working_tree_dirty": False, "working_tree_paths": [], "push_recommendation": "needs_approval",
  "required_checks_before_push": ["run tests"], "risk_notes": ["a <b> & c", "two"],
  "commits": [{"hash": "abc1234", "title": "Add page"}], "unknown": 1}))
)");
  fs::create_directories(dir_ / "sub");
  // Starting one level below the root checks that the root lookup climbs to the repository top.
  fs::current_path(dir_ / "sub");  // the root is found from below
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(json::compact(toJson(*r)).value(),
            R"({"command":"release risk","branch_status":"ahead 2","ahead_count":2,"changed_file_count":3,)"
            R"("changed_file_categories":{"backend":2,"frontend":1},"frontend_publish_trigger":true,)"
            R"("frontend_publish_trigger_paths":["web/index.html"],"explicit_approval_required":true,)"
            R"("safe_to_push_without_approval":false,"working_tree_dirty":false,)"
            R"("push_recommendation":"needs_approval","required_checks_before_push":["run tests"],)"
            R"("risk_notes":["a \u003cb\u003e \u0026 c","two"],"commits":[{"hash":"abc1234","title":"Add page"}]})");
  StringWriter w;
  writeHumanReleaseRisk(w, *r);
  // The human form puts one summary line first, with the branch quoted because it holds a space.
  // Then come trigger paths unquoted, and checks and notes numbered from 1 and quoted, with the
  // note's characters unescaped.
  EXPECT_EQ(w.text,
            "release_risk=needs_approval ahead=2 changed_files=3 frontend_publish_trigger=true "
            "working_tree_dirty=false approval_required=true safe_to_push_without_approval=false "
            "branch=\"ahead 2\"\n"
            "frontend_publish_trigger_path=web/index.html\n"
            "required_check_1=\"run tests\"\n"
            "risk_note_1=\"a <b> & c\"\n"
            "risk_note_2=\"two\"\n");
}

TEST_F(ReleaseRiskTest, EmptyObjectGivesAnEmptyReport) {
  // A bare {} still decodes: strings come out empty, counts zero and booleans false, while lists
  // and maps are left out entirely.
  script("print('{}')\n");
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(json::compact(toJson(*r)).value(),
            R"({"command":"","branch_status":"","ahead_count":0,"changed_file_count":0,)"
            R"("frontend_publish_trigger":false,"explicit_approval_required":false,)"
            R"("safe_to_push_without_approval":false,"working_tree_dirty":false,"push_recommendation":""})");
}

TEST_F(ReleaseRiskTest, FailuresNameTheirStep) {
  // The first case shows that stderr is part of the decoded text, because the warning line comes
  // before the JSON. The others cover a wrongly typed field, a top-level array, and a non-zero
  // exit, whose message carries the status and the child's output. Each text is compared whole.
  struct Case {
    std::string script;
    std::string prefix;
  } cases[] = {
      {"import sys\nprint('warning: x', file=sys.stderr)\nprint('{}')\n",
       "release risk report returned invalid JSON: invalid character 'w' looking for beginning of value"},
      {"print('{\"ahead_count\": \"2\"}')\n",
       "release risk report returned invalid JSON: cannot unmarshal string into field ahead_count of type int64"},
      {"print('[]')\n", "release risk report returned invalid JSON: cannot unmarshal array into ReleaseRiskReport"},
      {"import sys\nprint('no upstream configured')\nsys.exit(3)\n",
       "release risk report failed: exit status 3: no upstream configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    script(c.script);
    auto r = run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.prefix);
  }
}

TEST_F(ReleaseRiskTest, OutsideARepositoryAndWithoutPython) {
  // The root lookup error is checked only as a prefix, since git's message goes on past the quoted
  // part.
  fs::current_path(fs::temp_directory_path());
  const fs::path outside = fs::temp_directory_path() / ("tl-norepo-" + std::to_string(::getpid()));
  fs::create_directories(outside);
  fs::current_path(outside);
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("git repo root lookup failed: exit status 128: fatal: not a git repository"))
      << r.error().text;
  // Leaves the directory before removing it.
  fs::current_path(dir_);
  fs::remove_all(outside);

  // Only git on the search path: python3 cannot be found.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  process::Output which;
  ASSERT_TRUE(
      process::run(Context::background(), "sh", {"-c", "command -v git"}, "", which, *Settings::process()).has_value());
  // command -v prints git's full path with a trailing newline, which trimSpace drops. With PATH
  // holding only this directory, git is still found but python3 is not.
  fs::create_symlink(std::string(trimSpace(which.combined)), bin / "git");
  Settings::Map onlyGit = Settings::process()->all();
  onlyGit["PATH"] = bin.string();
  script("print('{}')\n");
  // Nothing follows the last ": " because the child never started and so produced no output.
  auto noPython = run(std::make_shared<const Settings>(onlyGit));
  ASSERT_FALSE(noPython.has_value());
  EXPECT_EQ(noPython.error().text,
            "release risk report failed: exec: \"python3\": executable file not found in $PATH: ");
}

// The children go through the run's own runner: git for the root, then the script from that
// root, each with the run's settings and the secrets withheld.
TEST(ReleaseRiskChildren, GoThroughTheRunsRunnerWithTheSecretsWithheld) {
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::string dir;
    std::string path;
    std::vector<std::string_view> withheld;
  };
  // The vector is shared so the copy of the lambda held in deps appends to the same calls the test
  // reads afterwards.
  auto calls = std::make_shared<std::vector<Call>>();
  Deps deps;
  deps.err = std::make_shared<StringWriter>();
  // This PATH differs from the process's, so the check below shows that each child gets the run's
  // settings, not the environment of the test process.
  deps.settings = std::make_shared<const Settings>(Settings::Map{{"PATH", "/opt/run/bin"}});
  deps.runProcess = [calls](const Context&, const std::string& program, const std::vector<std::string>& args,
                            const std::string& dir, process::Output& out, const Settings& settings,
                            std::span<const std::string_view> withheld) -> Result<void> {
    calls->push_back({program, args, dir, std::string(settings.get("PATH").value_or("")),
                      std::vector<std::string_view>(withheld.begin(), withheld.end())});
    // The fake git answers with a trailing newline, and the python arguments expect /srv/repo
    // without one, so the root is trimmed before use.
    out.combined = program == "git" ? "/srv/repo\n" : "{}";
    return {};
  };
  ASSERT_TRUE(releaseRisk(deps, Context::background()).has_value());
  ASSERT_EQ(calls->size(), 2u);
  // Each child must get the whole kSecretSettings list, in its order, as the withheld names.
  const std::vector<std::string_view> secrets(std::begin(kSecretSettings), std::end(kSecretSettings));
  EXPECT_EQ((*calls)[0].program, "git");
  EXPECT_EQ((*calls)[0].args, (std::vector<std::string>{"rev-parse", "--show-toplevel"}));
  // An empty directory means git runs from the current directory. Only the script is moved to the
  // root.
  EXPECT_EQ((*calls)[0].dir, "");
  EXPECT_EQ((*calls)[1].program, "python3");
  EXPECT_EQ((*calls)[1].args,
            (std::vector<std::string>{"scripts/release_risk_report.py", "--repo", "/srv/repo", "--json"}));
  EXPECT_EQ((*calls)[1].dir, "/srv/repo");
  for (const auto& c : *calls) {
    EXPECT_EQ(c.path, "/opt/run/bin") << c.program;
    EXPECT_EQ(c.withheld, secrets) << c.program;
  }
}

}  // namespace
}  // namespace tl::ops
