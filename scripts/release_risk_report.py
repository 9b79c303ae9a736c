#!/usr/bin/env python3
"""Push-risk report of a git repository: what a push of the current branch would send, whether it
would publish the frontend, and whether it may go without an explicit human approval.

    python3 scripts/release_risk_report.py --repo <root> --json

With --json it prints exactly one JSON object on standard output and nothing on standard error; without
it, a short summary for people. When it cannot report (not a git repository, git missing, a bad
argument) it prints one line on standard error, nothing on standard output, and exits non-zero.

It only reads: no fetch, no push, no change to the index or the working tree. The comparison with the
upstream uses the remote-tracking branches as of the last fetch. The rules (categories, publish
trigger, approval, recommendation words) are described in docs/release-risk.md.

Python standard library only.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from dataclasses import dataclass, field

COMMAND = "release risk"

# Unpushed commits listed at most; ahead_count always counts all of them.
MAX_LISTED_COMMITS = 200

# --- Path categories ---------------------------------------------------------------------------
# A changed path gets the first category whose rule matches (see docs/release-risk.md).

CI_DIRS = {".github", ".gitlab", ".circleci", ".buildkite", ".ci"}
CI_FILES = {".gitlab-ci.yml", ".travis.yml", "Jenkinsfile", "azure-pipelines.yml",
            "bitbucket-pipelines.yml", "appveyor.yml"}
DATABASE_DIRS = {"migrations", "migration"}
DATABASE_TOP_DIRS = {"db", "sql", "database"}
TEST_DIRS = {"test", "tests", "__tests__", "testdata", "e2e"}
DOC_DIRS = {"docs", "doc"}
DOC_SUFFIXES = {".md", ".rst", ".adoc"}
DOC_PREFIXES = ("README", "CHANGELOG", "LICENSE", "COPYING", "NOTICE", "AUTHORS")
FRONTEND_DIRS = {"web", "frontend", "site", "public", "www", "static", "ui", "client"}
FRONTEND_ROOT_FILES = {"package.json", "package-lock.json", "npm-shrinkwrap.json", "yarn.lock",
                       "pnpm-lock.yaml"}
FRONTEND_SUFFIXES = {".html", ".htm", ".css", ".scss", ".sass", ".less", ".jsx", ".tsx", ".vue",
                     ".svelte"}
SCRIPT_DIRS = {"scripts", "script", "bin", "tools"}
SCRIPT_SUFFIXES = {".sh", ".bash", ".ps1"}
BACKEND_DIRS = {"src", "internal", "cmd", "pkg", "lib", "include", "server", "api"}
BACKEND_SUFFIXES = {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".ipp", ".go", ".rs", ".py",
                    ".java", ".kt", ".rb", ".php", ".cs", ".swift", ".scala"}
CONFIG_DIRS = {"cmake", "config", "configs", "deploy", ".devcontainer"}
CONFIG_FILES = {"CMakeLists.txt", "Makefile", "GNUmakefile", "Dockerfile", "docker-compose.yml",
                "docker-compose.yaml", "compose.yaml", ".gitignore", ".gitattributes",
                ".editorconfig", ".clang-format", ".clang-tidy", ".dockerignore", ".env.example",
                "go.mod", "go.sum", "Cargo.toml", "Cargo.lock", "pyproject.toml", "setup.cfg",
                "requirements.txt"}
CONFIG_SUFFIXES = {".cmake", ".toml", ".yaml", ".yml", ".json", ".ini", ".cfg", ".conf"}

CATEGORY_ORDER = ("ci", "database", "tests", "docs", "frontend", "scripts", "backend", "config",
                  "other")


def _suffix(name: str) -> str:
    dot = name.rfind(".")
    return name[dot:].lower() if dot > 0 else ""


def _is_test_file(name: str) -> bool:
    stem = name[: -len(_suffix(name))] if _suffix(name) else name
    return (stem.startswith("test_") or stem.endswith("_test") or stem.endswith(".test")
            or stem.endswith(".spec"))


def categorize(path: str) -> str:
    """Category of one repository-relative path (forward slashes)."""
    parts = path.split("/")
    dirs, name = parts[:-1], parts[-1]
    top = parts[0] if len(parts) > 1 else ""
    suffix = _suffix(name)

    if top in CI_DIRS or name in CI_FILES:
        return "ci"
    if DATABASE_DIRS.intersection(dirs) or top in DATABASE_TOP_DIRS or suffix == ".sql":
        return "database"
    if TEST_DIRS.intersection(dirs) or _is_test_file(name):
        return "tests"
    if top in DOC_DIRS or suffix in DOC_SUFFIXES or name.startswith(DOC_PREFIXES):
        return "docs"
    if top in FRONTEND_DIRS or (not dirs and name in FRONTEND_ROOT_FILES) or suffix in FRONTEND_SUFFIXES:
        return "frontend"
    if top in SCRIPT_DIRS or suffix in SCRIPT_SUFFIXES:
        return "scripts"
    if name in CONFIG_FILES:
        return "config"
    if top in BACKEND_DIRS or suffix in BACKEND_SUFFIXES:
        return "backend"
    if top in CONFIG_DIRS or suffix in CONFIG_SUFFIXES:
        return "config"
    return "other"


def triggers_frontend_publish(path: str) -> bool:
    """A push that changes this path publishes the frontend: anything under a frontend directory
    (tests and docs there included), a package file at the root, or any other frontend path."""
    parts = path.split("/")
    if len(parts) > 1 and parts[0] in FRONTEND_DIRS:
        return True
    if len(parts) == 1 and parts[0] in FRONTEND_ROOT_FILES:
        return True
    return categorize(path) == "frontend"


# --- Git -----------------------------------------------------------------------------------------

class ReportError(Exception):
    """The report cannot be made; the message is printed as one line."""


class Git:
    """Runs git read-only in one repository, with settings that a user's configuration cannot
    change in ways that would alter the parsed output."""

    def __init__(self, repo: str):
        self.repo = repo
        self.env = dict(os.environ)
        self.env["GIT_OPTIONAL_LOCKS"] = "0"  # status must not rewrite the index
        self.env["GIT_TERMINAL_PROMPT"] = "0"
        self.env["LC_ALL"] = "C"
        self.env.pop("GIT_DIR", None)
        self.env.pop("GIT_WORK_TREE", None)

    def run(self, *args: str, check: bool = True) -> subprocess.CompletedProcess:
        cmd = ["git", "-C", self.repo, "-c", "color.ui=false", "-c", "core.quotepath=false",
               "-c", "log.showSignature=false", *args]
        try:
            proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, env=self.env)
        except FileNotFoundError:
            raise ReportError("git not found on PATH") from None
        except OSError as err:
            raise ReportError(f"git could not be started: {err}") from None
        if check and proc.returncode != 0:
            raise ReportError(f"git {args[0]} failed: {_first_line(proc.stderr)}")
        return proc

    def text(self, *args: str) -> str:
        return _decode(self.run(*args).stdout).strip()

    def ok(self, *args: str) -> str | None:
        """Output of a command whose failure is an answer (for example "no such ref")."""
        proc = self.run(*args, check=False)
        return _decode(proc.stdout).strip() if proc.returncode == 0 else None

    def nul_list(self, *args: str) -> list[str]:
        return [_decode(item) for item in self.run(*args).stdout.split(b"\0") if item]


def _decode(data: bytes) -> str:
    # Paths and subjects that are not UTF-8 are shown with replacement characters, so the JSON
    # stays valid Unicode.
    return data.decode("utf-8", errors="replace")


def _first_line(data: bytes) -> str:
    for line in _decode(data).splitlines():
        if line.strip():
            return line.strip()
    return "no message"


# --- Analysis ------------------------------------------------------------------------------------

@dataclass
class BranchState:
    status: str
    branch: str = ""
    upstream: str = ""
    ahead: int = 0
    behind: int = 0
    has_commits: bool = True
    # rev-list arguments selecting the unpushed commits
    range_args: list[str] = field(default_factory=list)


def branch_state(git: Git) -> BranchState:
    if git.ok("rev-parse", "--verify", "--quiet", "HEAD^{commit}") is None:
        branch = git.ok("symbolic-ref", "--quiet", "--short", "HEAD") or ""
        return BranchState(status="no commits", branch=branch, has_commits=False)

    branch = git.ok("symbolic-ref", "--quiet", "--short", "HEAD")
    not_on_remotes = ["HEAD", "--not", "--remotes"]
    if branch is None:
        return BranchState(status="detached HEAD", range_args=not_on_remotes)

    configured = git.ok("config", "--get", f"branch.{branch}.merge")
    upstream = git.ok("rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}")
    if not upstream:
        status = "upstream gone" if configured else "no upstream"
        return BranchState(status=status, branch=branch, range_args=not_on_remotes)

    counts = git.text("rev-list", "--left-right", "--count", "HEAD...@{upstream}").split()
    ahead, behind = int(counts[0]), int(counts[1])
    if ahead and behind:
        status = f"diverged ahead {ahead} behind {behind}"
    elif ahead:
        status = f"ahead {ahead}"
    elif behind:
        status = f"behind {behind}"
    else:
        status = "up to date"
    return BranchState(status=status, branch=branch, upstream=upstream, ahead=ahead, behind=behind,
                       range_args=["HEAD", "--not", "@{upstream}"])


def unpushed_commits(git: Git, state: BranchState) -> tuple[int, list[dict[str, str]]]:
    if not state.range_args:
        return 0, []
    count = int(git.text("rev-list", "--count", *state.range_args))
    lines = git.nul_list("log", "-z", f"--max-count={MAX_LISTED_COMMITS}", "--format=%H%x1f%s",
                         *state.range_args)
    commits = []
    for line in lines:
        commit_hash, _, title = line.partition("\x1f")
        commits.append({"hash": commit_hash, "title": title})
    return count, commits


def changed_paths(git: Git, state: BranchState) -> list[str]:
    """Every path added, changed or deleted by one of the unpushed commits (a rename counts as
    its old and its new path)."""
    if not state.range_args:
        return []
    paths = git.nul_list("log", "-z", "--format=", "--name-only", "--no-renames", "--root",
                         "--no-ext-diff", *state.range_args)
    return sorted(set(paths))


def working_tree_paths(git: Git) -> list[str]:
    entries = git.nul_list("status", "--porcelain=v1", "-z", "--untracked-files=all",
                           "--no-renames", "--ignore-submodules=none")
    return sorted({entry[3:] for entry in entries if len(entry) > 3})


def test_command(root: str) -> str:
    if os.path.isfile(os.path.join(root, "scripts", "test.sh")):
        return "bash scripts/test.sh"
    if os.path.isfile(os.path.join(root, "Makefile")):
        return "make test"
    if os.path.isfile(os.path.join(root, "package.json")):
        return "npm test"
    return "the project's test suite"


def build_report(root: str) -> dict:
    git = Git(root)
    state = branch_state(git)
    ahead, commits = unpushed_commits(git, state)
    paths = changed_paths(git, state)
    dirty_paths = working_tree_paths(git)

    categories: dict[str, int] = {}
    for path in paths:
        category = categorize(path)
        categories[category] = categories.get(category, 0) + 1
    publish_paths = [path for path in paths if triggers_frontend_publish(path)]
    behind = state.behind
    dirty = bool(dirty_paths)

    notes: list[str] = []
    checks: list[str] = []
    approval_reasons: list[str] = []

    if state.status == "no commits":
        notes.append("the branch has no commits yet")
    if state.upstream:
        notes.append(f"compared with {state.upstream} as of the last fetch; run git fetch for a "
                     "current comparison")
    if ahead > MAX_LISTED_COMMITS:
        notes.append(f"commits lists the newest {MAX_LISTED_COMMITS} of {ahead} unpushed commits")

    if ahead:
        if state.status == "detached HEAD":
            approval_reasons.append("HEAD is detached: a push needs an explicit target branch")
            checks.append("check out a branch for these commits before pushing")
        elif state.status in ("no upstream", "upstream gone"):
            word = "has no upstream" if state.status == "no upstream" else "has lost its upstream branch"
            approval_reasons.append(f"branch {state.branch} {word}: the push would create or "
                                    "replace a remote branch")
            checks.append("confirm the remote branch to push to (git push -u <remote> <branch>)")
        if behind:
            approval_reasons.append(f"branch has diverged from {state.upstream}: {behind} upstream "
                                    "commit(s) are not in HEAD")
            checks.append(f"integrate {state.upstream} (rebase or merge), then re-run the tests "
                          "and this report")
        if publish_paths:
            approval_reasons.append(f"{len(publish_paths)} changed path(s) would trigger a "
                                    "frontend publish")
            checks.append("build and review the frontend that the push would publish")
        if categories.get("database"):
            approval_reasons.append(f"{categories['database']} database or migration path(s) "
                                    "changed")
            checks.append("review the database and migration changes: apply them to a scratch "
                          "database and check that they can be rolled back")
        if categories.get("ci"):
            approval_reasons.append(f"{categories['ci']} CI configuration path(s) changed")
            checks.append("review the CI configuration changes")
        if dirty:
            approval_reasons.append(f"working tree has {len(dirty_paths)} uncommitted or "
                                    "untracked path(s)")
            checks.append("commit or stash the uncommitted changes, then re-run this report")
        checks.insert(0, f"run the tests: {test_command(root)}")
    else:
        if behind:
            notes.append(f"branch is behind {state.upstream} by {behind} commit(s); nothing to "
                         "push, pull before new work")
        if dirty:
            notes.append(f"working tree has {len(dirty_paths)} uncommitted or untracked path(s); "
                         "nothing of it would be pushed")

    notes.extend(approval_reasons)
    approval_required = bool(approval_reasons)
    if not ahead:
        recommendation = "nothing_to_push"
    elif behind:
        recommendation = "do_not_push"
    elif approval_required:
        recommendation = "needs_approval"
    else:
        recommendation = "safe_to_push"
    safe = ahead > 0 and not approval_required

    return {
        "command": COMMAND,
        "branch_status": state.status,
        "ahead_count": ahead,
        "changed_file_count": len(paths),
        "changed_file_categories": {key: categories[key] for key in CATEGORY_ORDER
                                    if key in categories},
        "frontend_publish_trigger": bool(publish_paths),
        "frontend_publish_trigger_paths": publish_paths,
        "explicit_approval_required": approval_required,
        "safe_to_push_without_approval": safe,
        "working_tree_dirty": dirty,
        "working_tree_paths": dirty_paths,
        "push_recommendation": recommendation,
        "required_checks_before_push": checks,
        "risk_notes": notes,
        "commits": commits,
        "branch": state.branch,
        "upstream": state.upstream,
        "behind_count": behind,
    }


def human_summary(report: dict) -> str:
    lines = [
        f"release risk: {report['push_recommendation']} ({report['branch_status']})",
        f"unpushed commits: {report['ahead_count']}, changed files: {report['changed_file_count']}",
        f"frontend publish: {'yes' if report['frontend_publish_trigger'] else 'no'}, "
        f"working tree dirty: {'yes' if report['working_tree_dirty'] else 'no'}, "
        f"approval required: {'yes' if report['explicit_approval_required'] else 'no'}",
    ]
    lines += [f"  publishes: {path}" for path in report["frontend_publish_trigger_paths"]]
    lines += [f"  dirty: {path}" for path in report["working_tree_paths"]]
    lines += [f"check: {check}" for check in report["required_checks_before_push"]]
    lines += [f"note: {note}" for note in report["risk_notes"]]
    return "\n".join(lines) + "\n"


# --- Command line --------------------------------------------------------------------------------

class _Parser(argparse.ArgumentParser):
    def error(self, message: str):  # one line on stderr, nothing on stdout
        raise ReportError(f"bad arguments: {message}")


def main(argv: list[str]) -> int:
    parser = _Parser(prog="release_risk_report.py",
                     description="Push-risk report of a git repository.")
    parser.add_argument("--repo", default=".", help="a directory inside the repository (default .)")
    parser.add_argument("--json", action="store_true", help="print the report as one JSON object")
    try:
        args = parser.parse_args(argv)
        if not os.path.isdir(args.repo):
            raise ReportError(f"--repo {args.repo!r} is not a directory")
        git = Git(os.path.abspath(args.repo))
        proc = git.run("rev-parse", "--show-toplevel", check=False)
        if proc.returncode != 0:
            raise ReportError(f"not a git work tree: {args.repo}: {_first_line(proc.stderr)}")
        report = build_report(_decode(proc.stdout).strip())
    except ReportError as err:
        print(f"release_risk_report: {err}", file=sys.stderr)
        return 1
    text = json.dumps(report, indent=2, ensure_ascii=False) + "\n" if args.json else human_summary(report)
    sys.stdout.buffer.write(text.encode("utf-8"))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
