#!/usr/bin/env python3
"""The Debian package as a user gets it: built by CPack from a build directory, unpacked into a
scratch root with dpkg-deb, and run from there.

usage: package_test.py BUILD_DIR

Checks the package's file list and its dependencies (the libraries the programs load at run
time, which dpkg-shlibdeps cannot see, and the zone database), then runs the unpacked programs:
`--version` of both, an initialize and a tools/list through the unpacked server, and
`tradeloom sales call-window` under faketime on a July and a January date, which must show the
California zone's summer and winter offsets. Prints the package's file list. Exit code 0 when
every check holds; the last line counts the checks.
"""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from demo_services import Checks  # noqa: E402


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120, **kw)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: package_test.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    checks = Checks()
    scratch = tempfile.mkdtemp(prefix="tl-package-")
    try:
        prefix = os.path.join(scratch, "prefix")
        installed = run(["cmake", "--install", build, "--prefix", prefix])
        checks.expect(installed.returncode == 0 and sorted(os.listdir(os.path.join(prefix, "bin"))) ==
                      ["tradeloom", "tradeloom-mcp"], "cmake --install puts the two programs into bin/ of the prefix",
                      installed.stdout + installed.stderr)
        out = os.path.join(scratch, "out")
        made = run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out])
        debs = glob.glob(os.path.join(out, "*.deb"))
        checks.expect(made.returncode == 0 and len(debs) == 1, "cpack builds one .deb", made.stdout + made.stderr)
        if not debs:
            return 1
        deb = debs[0]
        print(f"-- {os.path.basename(deb)}")
        listing = run(["dpkg-deb", "-c", deb]).stdout
        print(listing.rstrip())
        files = sorted(line.split()[-1] for line in listing.splitlines() if not line.startswith("d"))
        checks.expect(files == ["./usr/bin/tradeloom", "./usr/bin/tradeloom-mcp",
                                "./usr/share/doc/tradeloom-mcp/README.md"],
                      "the package holds the two programs in /usr/bin and the README, nothing else", listing)

        depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout.strip()
        print(f"Depends: {depends}")
        names = {d.strip().split(" ")[0] for d in depends.split(",")}
        checks.expect({"libcurl4", "libpq5", "libssl3", "tzdata", "libc6"} <= names,
                      "it depends on libcurl, libpq, libssl (libcrypto), tzdata and the C library", depends)
        checks.expect(not any(n.startswith(("libstdc++", "libdate")) for n in names),
                      "and on no C++ runtime or date library: the C++ runtime is linked in", depends)

        root = os.path.join(scratch, "root")
        unpacked = run(["dpkg-deb", "-x", deb, root])
        checks.expect(unpacked.returncode == 0, "dpkg-deb -x unpacks it into a scratch root", unpacked.stderr)
        mcp = os.path.join(root, "usr", "bin", "tradeloom-mcp")
        cli = os.path.join(root, "usr", "bin", "tradeloom")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": scratch, "TZ": "UTC"}

        for prog in (mcp, cli):
            needed = run(["objdump", "-p", prog]).stdout
            libs = sorted(re.findall(r"NEEDED\s+(\S+)", needed))
            checks.expect(set(libs) <= {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"} and "RPATH" not in needed,
                          f"{os.path.basename(prog)} links only the C library and needs nothing beside it", needed)

        version = run([mcp, "--version"], env=dict(env, VERSION=""))
        checks.expect(version.returncode == 0 and re.fullmatch(r"tradeloom-mcp 0\.1\.0\+[0-9a-f]{7}\n", version.stdout),
                      "tradeloom-mcp --version names the release and the revision", version.stdout + version.stderr)
        usage = run([cli, "--help"], env=env, cwd=scratch)
        checks.expect(usage.returncode == 1 and "tradeloom sales call-window" in usage.stderr + usage.stdout,
                      "tradeloom prints its usage", usage.stdout + usage.stderr)

        session = ('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
                   '"capabilities":{},"clientInfo":{"name":"package-test","version":"1"}}}\n'
                   '{"jsonrpc":"2.0","method":"notifications/initialized"}\n'
                   '{"jsonrpc":"2.0","id":2,"method":"tools/list"}\n')
        served = subprocess.run([mcp], input=session, capture_output=True, text=True, timeout=60, cwd=scratch,
                                env=dict(env, TRADELOOM_API_KEY="tl_package_test", TRADELOOM_MCP_OPERATOR="1"))
        replies = [json.loads(line) for line in served.stdout.splitlines()]
        ok = served.returncode == 0 and served.stderr == "" and len(replies) == 2
        checks.expect(ok and replies[0]["result"]["protocolVersion"] == "2025-06-18"
                      and replies[0]["result"]["serverInfo"]["name"] == "tradeloom-mcp",
                      "the unpacked server answers initialize", served.stdout + served.stderr)
        tools = [t["name"] for t in replies[1]["result"]["tools"]] if ok else []
        checks.expect(len(tools) == 22 and "get_calls_cleanup_plan" in tools and "search_products" in tools,
                      "and lists the 22 tools of operator mode", served.stdout)

        # faketime with a stopped clock, the time read in the zone TZ names (UTC).
        for when, offset in (("2026-07-15 20:00:00", "13:00:00-07:00"), ("2026-01-14 20:00:00", "12:00:00-08:00")):
            window = run(["faketime", "-f", when, cli, "sales", "call-window"], env=env, cwd=scratch)
            try:
                now = json.loads(window.stdout)["california_now"]
            except (json.JSONDecodeError, KeyError):
                now = None
            checks.expect(window.returncode == 0 and window.stderr == "" and now is not None and now.endswith(offset),
                          f"tradeloom sales call-window at {when}: {offset} in California from the zone database",
                          window.stdout + window.stderr)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return checks.tally()


if __name__ == "__main__":
    sys.exit(main())
