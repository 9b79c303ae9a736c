#!/usr/bin/env python3
"""Tests of scripts/release_risk_report.py against throwaway git repositories.

The script is run the way `tradeloom release risk` runs it: from the repository root, with the
arguments "scripts/release_risk_report.py" (here the real script's path), "--repo", the root and
"--json", standard output and standard error captured. Git runs with a private, empty global
configuration, so the developer's own settings play no part.

    python3 scripts/release_risk_report_test.py
"""

from __future__ import annotations

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "release_risk_report.py")

_module_info = importlib.util.spec_from_file_location("release_risk_report", SCRIPT)
release_risk_report = importlib.util.module_from_spec(_module_info)
sys.modules[_module_info.name] = release_risk_report
_module_info.loader.exec_module(release_risk_report)

# Key -> type, as the program decodes the report. bool is checked apart from int.
REPORT_TYPES = {
    "command": str,
    "branch_status": str,
    "ahead_count": int,
    "changed_file_count": int,
    "changed_file_categories": dict,
    "frontend_publish_trigger": bool,
    "frontend_publish_trigger_paths": list,
    "explicit_approval_required": bool,
    "safe_to_push_without_approval": bool,
    "working_tree_dirty": bool,
    "working_tree_paths": list,
    "push_recommendation": str,
    "required_checks_before_push": list,
    "risk_notes": list,
    "commits": list,
}


class GitRepos:
    """Builds a bare "origin" and clones of it under one temporary directory."""

    def __init__(self, base: str):
        self.base = base
        home = os.path.join(base, "home")
        os.mkdir(home)
        self.global_config = os.path.join(home, "gitconfig")
        open(self.global_config, "w").close()
        self.env = {
            key: value for key, value in os.environ.items() if not key.startswith("GIT_")
        }
        self.env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": home,
            "GIT_CONFIG_GLOBAL": self.global_config,
            "GIT_CONFIG_NOSYSTEM": "1",
            "GIT_AUTHOR_NAME": "Test Author",
            "GIT_AUTHOR_EMAIL": "author@example.invalid",
            "GIT_COMMITTER_NAME": "Test Author",
            "GIT_COMMITTER_EMAIL": "author@example.invalid",
        })
        self.origin = os.path.join(base, "origin.git")
        self.git(base, "init", "--quiet", "--bare", "-b", "main", self.origin)
        seed = self.clone("seed")
        self.commit(seed, "README.md", "first commit")
        self.git(seed, "push", "--quiet", "-u", "origin", "main")

    def git(self, cwd: str, *args: str) -> str:
        proc = subprocess.run(["git", *args], cwd=cwd, env=self.env, capture_output=True, text=True)
        if proc.returncode != 0:
            raise AssertionError(f"git {' '.join(args)} failed: {proc.stderr}")
        return proc.stdout.strip()

    def clone(self, name: str) -> str:
        path = os.path.join(self.base, name)
        self.git(self.base, "clone", "--quiet", self.origin, path)
        return path

    def write(self, repo: str, path: str, text: str = "x\n") -> None:
        full = os.path.join(repo, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)

    def commit(self, repo: str, paths: str | list[str], title: str) -> str:
        for path in [paths] if isinstance(paths, str) else paths:
            self.write(repo, path, f"{title}\n")
            self.git(repo, "add", path)
        self.git(repo, "commit", "--quiet", "-m", title)
        return self.git(repo, "rev-parse", "HEAD")


def run_report(root: str, env: dict, *extra: str) -> subprocess.CompletedProcess:
    args = list(extra) or ["--repo", root, "--json"]
    return subprocess.run([sys.executable, SCRIPT, *args], cwd=root, env=env,
                          capture_output=True, text=True)


class ReleaseRiskReportTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="release-risk-test-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.repos = GitRepos(self.tmp)
        self.work = self.repos.clone("work")

    def report(self, root: str | None = None, env: dict | None = None) -> dict:
        root = root or self.work
        proc = run_report(root, env or self.repos.env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stderr, "")
        report = json.loads(proc.stdout)  # one JSON value, nothing else
        self.assertIsInstance(report, dict)
        for key, kind in REPORT_TYPES.items():
            self.assertIn(key, report)
            if kind is int:
                self.assertIs(type(report[key]), int, key)
            else:
                self.assertIsInstance(report[key], kind, key)
        for count in report["changed_file_categories"].values():
            self.assertIs(type(count), int)
        for commit in report["commits"]:
            self.assertEqual(set(commit), {"hash", "title"})
        self.assertFalse(report["explicit_approval_required"] and report["safe_to_push_without_approval"])
        self.assertEqual(report["command"], "release risk")
        return report

    def assert_fails(self, proc: subprocess.CompletedProcess, message_part: str):
        self.assertNotEqual(proc.returncode, 0)
        self.assertEqual(proc.stdout, "")
        self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
        self.assertIn(message_part, proc.stderr)

    def test_up_to_date_clean_clone_has_nothing_to_push(self):
        r = self.report()
        self.assertEqual(r["branch_status"], "up to date")
        self.assertEqual((r["ahead_count"], r["changed_file_count"], r["commits"]), (0, 0, []))
        self.assertEqual(r["push_recommendation"], "nothing_to_push")
        self.assertFalse(r["explicit_approval_required"])
        self.assertFalse(r["safe_to_push_without_approval"])
        self.assertFalse(r["working_tree_dirty"])

    def test_unpushed_backend_commits_are_safe_to_push(self):
        first = self.repos.commit(self.work, "src/server.cpp", "Add the server")
        second = self.repos.commit(self.work, ["src/server.h", "src/server.cpp"], "Split the header")
        r = self.report()
        self.assertEqual(r["branch_status"], "ahead 2")
        self.assertEqual(r["ahead_count"], 2)
        self.assertEqual(r["commits"], [{"hash": second, "title": "Split the header"},
                                        {"hash": first, "title": "Add the server"}])
        self.assertEqual(r["changed_file_count"], 2)
        self.assertEqual(r["changed_file_categories"], {"backend": 2})
        self.assertFalse(r["frontend_publish_trigger"])
        self.assertEqual(r["push_recommendation"], "safe_to_push")
        self.assertTrue(r["safe_to_push_without_approval"])
        self.assertFalse(r["explicit_approval_required"])
        self.assertIn("run the tests: the project's test suite", r["required_checks_before_push"])

    def test_pushed_commits_are_not_counted(self):
        self.repos.commit(self.work, "src/a.cpp", "Pushed change")
        self.repos.git(self.work, "push", "--quiet")
        self.repos.commit(self.work, "docs/guide.md", "Unpushed change")
        r = self.report()
        self.assertEqual((r["branch_status"], r["ahead_count"]), ("ahead 1", 1))
        self.assertEqual(r["changed_file_categories"], {"docs": 1})

    def test_frontend_change_triggers_publish_and_needs_approval(self):
        self.repos.commit(self.work, ["web/index.html", "package.json", "src/api.cpp"], "Landing page")
        r = self.report()
        self.assertTrue(r["frontend_publish_trigger"])
        self.assertEqual(r["frontend_publish_trigger_paths"], ["package.json", "web/index.html"])
        self.assertEqual(r["changed_file_categories"], {"frontend": 2, "backend": 1})
        self.assertTrue(r["explicit_approval_required"])
        self.assertFalse(r["safe_to_push_without_approval"])
        self.assertEqual(r["push_recommendation"], "needs_approval")

    def test_moving_a_file_out_of_the_frontend_still_triggers_publish(self):
        self.repos.commit(self.work, "site/app.js", "Add script")
        self.repos.git(self.work, "push", "--quiet")
        os.mkdir(os.path.join(self.work, "src"))
        self.repos.git(self.work, "mv", "site/app.js", "src/app.js")
        self.repos.git(self.work, "commit", "--quiet", "-m", "Move script")
        r = self.report()
        self.assertEqual(r["frontend_publish_trigger_paths"], ["site/app.js"])
        self.assertEqual(r["changed_file_count"], 2)

    def test_migration_and_ci_changes_need_approval(self):
        for paths, category in ((["migrations/022_calls.up.sql"], "database"),
                                ([".github/workflows/ci.yml"], "ci")):
            with self.subTest(category=category):
                self.repos.commit(self.work, paths, f"Change {category}")
                r = self.report()
                self.assertIn(category, r["changed_file_categories"])
                self.assertEqual(r["push_recommendation"], "needs_approval")
                self.assertTrue(r["explicit_approval_required"])
                self.repos.git(self.work, "push", "--quiet")

    def test_dirty_tree_lists_paths_and_blocks_a_push_without_approval(self):
        os.mkdir(os.path.join(self.work, "docs"))
        self.repos.git(self.work, "mv", "README.md", "docs/intro.md")  # staged rename: both paths
        self.repos.write(self.work, "notes/new dir/draft.txt")  # untracked, in a new directory
        r = self.report()
        self.assertTrue(r["working_tree_dirty"])
        self.assertEqual(r["working_tree_paths"],
                         ["README.md", "docs/intro.md", "notes/new dir/draft.txt"])
        # Nothing committed yet: nothing to push, so nothing needs approval.
        self.assertEqual(r["push_recommendation"], "nothing_to_push")
        self.assertFalse(r["explicit_approval_required"])

        self.repos.commit(self.work, "src/a.cpp", "Backend change")
        r = self.report()
        self.assertEqual(r["push_recommendation"], "needs_approval")
        self.assertTrue(r["explicit_approval_required"])
        self.assertFalse(r["safe_to_push_without_approval"])

    def test_behind_and_diverged(self):
        other = self.repos.clone("other")
        self.repos.commit(other, "src/other.cpp", "Someone else's change")
        self.repos.git(other, "push", "--quiet")
        self.repos.git(self.work, "fetch", "--quiet")
        r = self.report()
        self.assertEqual(r["branch_status"], "behind 1")
        self.assertEqual((r["ahead_count"], r["push_recommendation"]), (0, "nothing_to_push"))

        self.repos.commit(self.work, "src/mine.cpp", "My change")
        r = self.report()
        self.assertEqual(r["branch_status"], "diverged ahead 1 behind 1")
        self.assertEqual(r["ahead_count"], 1)
        self.assertEqual(r["changed_file_categories"], {"backend": 1})  # only what HEAD adds
        self.assertEqual(r["push_recommendation"], "do_not_push")
        self.assertTrue(r["explicit_approval_required"])
        self.assertFalse(r["safe_to_push_without_approval"])

    def test_branch_without_upstream_counts_commits_missing_from_every_remote(self):
        self.repos.git(self.work, "switch", "--quiet", "-c", "feature")
        self.repos.commit(self.work, "src/f1.cpp", "Feature one")
        self.repos.commit(self.work, "src/f2.cpp", "Feature two")
        r = self.report()
        self.assertEqual(r["branch_status"], "no upstream")
        self.assertEqual(r["ahead_count"], 2)
        self.assertEqual([c["title"] for c in r["commits"]], ["Feature two", "Feature one"])
        self.assertEqual(r["push_recommendation"], "needs_approval")

    def test_branch_whose_upstream_was_deleted(self):
        self.repos.git(self.work, "switch", "--quiet", "-c", "topic")
        self.repos.commit(self.work, "src/t.cpp", "Topic")
        self.repos.git(self.work, "push", "--quiet", "-u", "origin", "topic")
        self.repos.git(self.work, "push", "--quiet", "origin", "--delete", "topic")
        r = self.report()
        self.assertEqual(r["branch_status"], "upstream gone")
        self.assertEqual(r["ahead_count"], 1)
        self.assertTrue(r["explicit_approval_required"])

    def test_detached_head(self):
        commit = self.repos.commit(self.work, "src/d.cpp", "Detached work")
        self.repos.git(self.work, "checkout", "--quiet", "--detach", commit)
        r = self.report()
        self.assertEqual(r["branch_status"], "detached HEAD")
        self.assertEqual(r["ahead_count"], 1)
        self.assertEqual(r["commits"], [{"hash": commit, "title": "Detached work"}])
        self.assertTrue(r["explicit_approval_required"])

    def test_repository_without_commits(self):
        empty = os.path.join(self.tmp, "empty")
        self.repos.git(self.tmp, "init", "--quiet", "-b", "main", empty)
        r = self.report(empty)
        self.assertEqual(r["branch_status"], "no commits")
        self.assertEqual((r["ahead_count"], r["push_recommendation"]), (0, "nothing_to_push"))

    def test_user_configuration_does_not_change_the_answer(self):
        with open(self.repos.global_config, "w") as f:
            f.write("[status]\n\tshowUntrackedFiles = no\n[color]\n\tui = always\n"
                    "[log]\n\tshowRoot = false\n\tdecorate = full\n[diff]\n\trenames = copies\n"
                    "[core]\n\tquotePath = true\n")
        self.repos.commit(self.work, "web/caf\u00e9.css", "Styles")
        self.repos.write(self.work, "untracked.txt")
        r = self.report()
        self.assertEqual(r["frontend_publish_trigger_paths"], ["web/caf\u00e9.css"])
        self.assertEqual(r["working_tree_paths"], ["untracked.txt"])

    def test_failures_print_one_line_on_stderr_only(self):
        not_repo = os.path.join(self.tmp, "plain")
        os.mkdir(not_repo)
        self.assert_fails(run_report(not_repo, self.repos.env), "not a git work tree")
        self.assert_fails(run_report(self.work, self.repos.env, "--repo",
                                     os.path.join(self.tmp, "missing"), "--json"),
                          "is not a directory")
        self.assert_fails(run_report(self.work, self.repos.env, "--repo", self.work, "--jsn"),
                          "bad arguments")
        no_git = dict(self.repos.env, PATH=os.path.join(self.tmp, "home"))
        self.assert_fails(run_report(self.work, no_git), "git not found")

    def test_human_summary(self):
        self.repos.commit(self.work, "public/logo.svg", "Logo")
        proc = run_report(self.work, self.repos.env, "--repo", self.work)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertIn("release risk: needs_approval (ahead 1)", proc.stdout)
        self.assertIn("publishes: public/logo.svg", proc.stdout)


class CategoryRulesTest(unittest.TestCase):
    CASES = [
        (".github/workflows/ci.yml", "ci", False),
        (".ci/run", "ci", False),
        ("migrations/021_crm_leads.up.sql", "database", False),
        ("services/billing/migrations/001.go", "database", False),
        ("db/schema.sql", "database", False),
        ("src/ops/database.cpp", "backend", False),
        ("tests/ops/cli_test.cpp", "tests", False),
        ("scripts/release_risk_report_test.py", "tests", False),
        ("web/__tests__/app.test.tsx", "tests", True),
        ("docs/release-risk.md", "docs", False),
        ("README.md", "docs", False),
        ("LICENSE", "docs", False),
        ("web/index.html", "frontend", True),
        ("frontend/src/main.ts", "frontend", True),
        ("package.json", "frontend", True),
        ("tools/package.json", "scripts", False),
        ("assets/theme.css", "frontend", True),
        ("components/Button.tsx", "frontend", True),
        ("scripts/pg.sh", "scripts", False),
        ("scripts/build.js", "scripts", False),
        ("deploy.sh", "scripts", False),
        ("src/mcp/server.cpp", "backend", False),
        ("include/tradeloom/api.h", "backend", False),
        ("CMakeLists.txt", "config", False),
        ("src/CMakeLists.txt", "config", False),
        ("cmake/warnings.cmake", "config", False),
        (".clang-format", "config", False),
        ("settings.yaml", "config", False),
        ("bench/results.csv", "other", False),
        ("logo.svg", "other", False),
    ]

    def test_path_rules(self):
        for path, category, publishes in self.CASES:
            with self.subTest(path=path):
                self.assertEqual(release_risk_report.categorize(path), category)
                self.assertEqual(release_risk_report.triggers_frontend_publish(path), publishes)


if __name__ == "__main__":
    unittest.main()
