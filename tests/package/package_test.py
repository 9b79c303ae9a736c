#!/usr/bin/env python3
"""The Debian package as a user gets it: built by CPack from a build directory, unpacked into a
scratch root with dpkg-deb, and run from there.

usage: package_test.py BUILD_DIR

Checks the package's file list, its description and its dependencies (the libraries the
programs load at run time, which dpkg-shlibdeps cannot see, and the zone database), then runs the
unpacked programs: `--version` of both, an initialize and a tools/list through the unpacked server,
and `tradeloom sales call-window` under faketime on a July and a January date, which must show the
California zone's summer and winter offsets; `tradeloom health` with the repository's .env.example
as its .env. The systemd unit of the package: `systemd-analyze verify` and
`systemd-analyze security --offline=yes` of the unpacked unit, and the unpacked server started with
the unit's arguments, environment and working directory. Prints the package's file list and the
unit's exposure score. Exit code 0 when every check holds; the last line counts the checks.
"""

import glob
import http.client
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from demo_services import ROOT, Checks, without_access_log  # noqa: E402

UNIT = "tradeloom-mcp.service"
UNIT_PATH = "usr/lib/systemd/system/" + UNIT
# systemd-analyze security's overall exposure, 0 (every measure taken) to 10: the unit measures 1.1
# with systemd 252. Dropping the capability bounding set or the system call filter takes it to 2.6
# or more, the address families or namespaces to 1.5 or more; many single options weigh too little
# to move it (DynamicUser implies several), hence also the list below.
MAX_EXPOSURE = 1.2
# The measures the unit does not take, each for a reason; any other one it lacks fails the check.
ACCEPTED_EXPOSURES = {
    "RootDirectory=/RootImage=": "it runs git and python3 of the host",
    "PrivateNetwork=": "it listens on TCP and calls the commerce API, the voice provider and PostgreSQL",
    "RestrictAddressFamilies=~AF_(INET|INET6)": "the same",
    "RestrictAddressFamilies=~AF_UNIX": "PostgreSQL on a Unix socket",
    "IPAddressDeny=": "the addresses of those services are the operator's settings",
    "DeviceAllow=": "the real-time clock, read-only, which ProtectClock= leaves",
}
LISTENING = "tradeloom-mcp: listening on "


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120, **kw)


def unit_settings(path):
    """The settings of a unit file: {section: {key: [values in order]}}."""
    sections, current = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                current = sections.setdefault(line[1:-1], {})
                continue
            key, _, value = line.partition("=")
            current.setdefault(key.strip(), []).append(value.strip())
    return sections


def key_values(text):
    """The KEY=value lines of an environment file as systemd's EnvironmentFile= and the .env
    loader read the simple ones: blank lines and # comments skipped, one pair of quotes dropped."""
    values = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;" or "=" not in line:
            continue
        key, _, value = line.partition("=")
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
            value = value[1:-1]
        values[key.strip()] = value
    return values


def post(port, body, session=None):
    """One POST to /mcp of the server on loopback; returns (status, headers, parsed body or None)."""
    headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
    if session:
        headers.update({"Mcp-Session-Id": session, "MCP-Protocol-Version": "2025-06-18"})
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("POST", "/mcp", body=json.dumps(body), headers=headers)
        reply = conn.getresponse()
        data = reply.read()
        try:
            doc = json.loads(data) if data else None
        except json.JSONDecodeError:
            doc = None
        return reply.status, reply.headers, doc
    finally:
        conn.close()


def check_unit(checks, deb, root, scratch):
    """The unit as packaged: shipped disabled, accepted by systemd-analyze verify, its sandbox scored
    by systemd-analyze security. There is no running systemd here (nor in most containers), so the
    unit is never started by systemd itself: systemd-run and systemctl need one."""
    ctrl = os.path.join(scratch, "control")
    run(["dpkg-deb", "-e", deb, ctrl])
    scripts = sorted(set(os.listdir(ctrl)) & {"preinst", "postinst", "prerm", "postrm"}) if os.path.isdir(ctrl) else []
    checks.expect(os.path.isdir(ctrl) and not scripts,
                  "the package has no maintainer scripts: installing it enables and starts nothing", scripts)

    unit = os.path.join(root, UNIT_PATH)
    if not os.path.isfile(unit):
        checks.expect(False, f"the package holds /{UNIT_PATH}")
        return
    settings = unit_settings(unit)
    service = settings.get("Service", {})
    checks.expect(settings.get("Install", {}).get("WantedBy") == ["multi-user.target"],
                  "the unit can be enabled (WantedBy=multi-user.target)", settings.get("Install"))

    # verify checks that ExecStart names an executable: a copy names the unpacked server.
    verify_dir = os.path.join(scratch, "verify")
    os.mkdir(verify_dir)
    copy = os.path.join(verify_dir, UNIT)
    with open(unit) as f:
        text = f.read()
    with open(copy, "w") as f:
        f.write(re.sub(r"^ExecStart=/usr/bin/", "ExecStart=" + os.path.join(root, "usr", "bin") + "/", text,
                       flags=re.M))
    if shutil.which("systemd-analyze") is None:
        checks.expect(False, "systemd-analyze is installed (the systemd package; scripts/setup.sh --tests)")
        return
    verified = run(["systemd-analyze", "verify", copy])
    # Lines about other units (the targets it names, as the machine has them) are not this unit's.
    about = [line for line in (verified.stdout + verified.stderr).splitlines() if UNIT in line]
    checks.expect(verified.returncode == 0 and not about,
                  "systemd-analyze verify accepts the unit, with no warning about it",
                  verified.stdout + verified.stderr)

    security = run(["systemd-analyze", "security", "--offline=yes", "--no-pager", copy])
    found = re.search(r"Overall exposure level for " + re.escape(UNIT) + r": (\d+\.\d+) (\w+)", security.stdout)
    if found:
        print(f"-- {found.group(0)}")
    checks.expect(security.returncode == 0 and found is not None and float(found.group(1)) <= MAX_EXPOSURE,
                  f"systemd-analyze security --offline=yes: exposure at most {MAX_EXPOSURE}",
                  security.stdout[-3000:] + security.stderr)
    lacking = {line.split()[1] for line in security.stdout.splitlines() if line.startswith("\u2717 ")}
    checks.expect(security.returncode == 0 and lacking - ACCEPTED_EXPOSURES.keys() == set(),
                  "and every sandboxing measure it lacks is one accepted for this server",
                  sorted(lacking - ACCEPTED_EXPOSURES.keys()))
    served_as_unit(checks, root, service, scratch)


def served_as_unit(checks, root, service, scratch):
    """The unpacked server started as the unit starts it: its arguments, standard input from
    /dev/null, Environment= and an environment file (as /etc/tradeloom-mcp/env would be), in its
    working directory; it must listen, answer a session with the key from the file, and stop on
    KillSignal within TimeoutStopSec."""
    exec_start = shlex.split(service.get("ExecStart", [""])[-1])
    checks.expect(exec_start == ["/usr/bin/tradeloom-mcp", "--http", "127.0.0.1:8080"]
                  and service.get("EnvironmentFile") == ["-/etc/tradeloom-mcp/env"]
                  and service.get("StateDirectory") == ["tradeloom-mcp"]
                  and service.get("KillSignal") == ["SIGTERM"] and service.get("StandardInput") == ["null"],
                  "the unit serves 127.0.0.1:8080 with the settings of /etc/tradeloom-mcp/env",
                  {k: service.get(k) for k in ("ExecStart", "EnvironmentFile", "StateDirectory", "KillSignal",
                                               "StandardInput")})
    if len(exec_start) != 3:
        return
    # %S is the state directories' root (/var/lib), emulated in the scratch directory.
    state_root = os.path.join(scratch, "var-lib")
    state = os.path.join(state_root, "tradeloom-mcp")
    os.makedirs(state, mode=0o700)
    specifiers = lambda v: v.replace("%S", state_root)  # noqa: E731
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/",
           "STATE_DIRECTORY": state}
    for assignment in service.get("Environment", []):
        for pair in shlex.split(assignment):
            key, _, value = pair.partition("=")
            env[key] = specifiers(value)
    workdir = specifiers(service.get("WorkingDirectory", ["/"])[-1])
    checks.expect(env.get("TRADELOOM_MCP_STATE_DIR") == state and workdir == state,
                  "TRADELOOM_MCP_STATE_DIR and the working directory are the unit's state directory",
                  f"{env.get('TRADELOOM_MCP_STATE_DIR')}, {workdir}")
    # Nothing listens on port 1 of loopback: the commerce service is not needed for what follows,
    # and a call to it would fail at once rather than leave the machine.
    env_file = ("# as /etc/tradeloom-mcp/env\n"
                "TRADELOOM_API_KEY=tl_package_service_key\n"
                "TRADELOOM_BASE_URL=\"http://127.0.0.1:1\"\n")
    env.update(key_values(env_file))

    # The unit's address with port 0: 8080 may be taken on a test machine.
    argv = [os.path.join(root, exec_start[0].lstrip("/")), exec_start[1], re.sub(r":\d+$", ":0", exec_start[2])]
    server = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=env, cwd=workdir)
    try:
        first = server.stderr.readline()
        listening = re.fullmatch(re.escape(LISTENING) + r"http://127\.0\.0\.1:(\d+)/mcp\n", first)
        checks.expect(listening is not None, "the server started as the unit starts it listens on 127.0.0.1", first)
        if listening:
            port = int(listening.group(1))
            status, headers, doc = post(port, {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
                "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "package-test",
                                                                                    "version": "1"}}})
            session = headers.get("Mcp-Session-Id")
            checks.expect(status == 200 and session and (doc or {}).get("result", {}).get("serverInfo", {}).get(
                "name") == "tradeloom-mcp", "it answers initialize over HTTP and starts a session", (status, doc))
            post(port, {"jsonrpc": "2.0", "method": "notifications/initialized"}, session)
            status, _, doc = post(port, {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}, session)
            tools = [t.get("name") for t in (doc or {}).get("result", {}).get("tools", [])]
            # Ten tools: the checkout tools are listed only with a key, here the environment file's.
            checks.expect(status == 200 and len(tools) == 10 and "create_checkout_session" in tools,
                          "a local session runs with the key of the environment file (10 tools)", (status, doc))
        timeout = service.get("TimeoutStopSec", ["90s"])[-1]
        seconds = float(timeout[:-1]) if timeout.endswith("s") else float(timeout)
        kill_signal = service.get("KillSignal", ["SIGTERM"])[-1]
        server.send_signal(getattr(signal, kill_signal))
        try:
            out, err = server.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            out, err = "", "still running"
        checks.expect(server.returncode == 0 and out == "" and without_access_log(err) == "",
                      f"{kill_signal} stops it with exit code 0 within TimeoutStopSec={timeout}, "
                      "nothing written but the listening line and the access log", f"exit {server.returncode}, {err!r}")
    finally:
        if server.poll() is None:
            server.kill()
            server.communicate()


def check_env_example(checks, cli, scratch):
    """`tradeloom health` in a directory holding the repository's .env.example as .env: the report
    shows the file's database settings and not its password. A .env.local names a socket directory
    that does not exist, so the ping fails at once and nothing leaves the machine."""
    work = os.path.join(scratch, "env-example")
    os.mkdir(work)
    with open(os.path.join(ROOT, ".env.example")) as f:
        sample = key_values(f.read())
    shutil.copy(os.path.join(ROOT, ".env.example"), os.path.join(work, ".env"))
    nowhere = os.path.join(scratch, "no-such-socket-dir")
    with open(os.path.join(work, ".env.local"), "w") as f:
        f.write(f"DATABASE_HOST={nowhere}\n")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": scratch, "TZ": "UTC"}
    health = run([cli, "health"], env=env, cwd=work)
    try:
        config = json.loads(health.stdout)["config"]
    except (json.JSONDecodeError, KeyError, TypeError):
        config = {}
    expected = {"database_host": nowhere, "database_port": int(sample.get("DATABASE_PORT", "0")),
                "database_name": sample.get("DATABASE_NAME"), "database_user": sample.get("DATABASE_USER"),
                "database_ssl_mode": sample.get("DATABASE_SSL_MODE"), "database_password_present": True}
    shown = {k: config.get(k) for k in expected}
    checks.expect(health.returncode == 0 and shown == expected and sample.get("DATABASE_NAME") == "staplebox",
                  "tradeloom health with .env.example as .env shows its settings (the host from .env.local)",
                  f"{shown} != {expected}\n{health.stdout}{health.stderr}")
    password = sample.get("DATABASE_PASSWORD", "")
    checks.expect(len(password) >= 8 and password not in health.stdout + health.stderr
                  and "<redacted>" in config.get("database_url_redacted", ""),
                  "and redacts the sample's password", config.get("database_url_redacted"))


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
        prefix_unit = os.path.join(prefix, "lib", "systemd", "system", UNIT)
        exec_start = (unit_settings(prefix_unit).get("Service", {}).get("ExecStart")
                      if os.path.exists(prefix_unit) else None)
        checks.expect(exec_start == [os.path.join(prefix, "bin", "tradeloom-mcp") + " --http 127.0.0.1:8080"],
                      "and the systemd unit into lib/systemd/system/, starting the server of that prefix", exec_start)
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
        checks.expect(files == ["./usr/bin/tradeloom", "./usr/bin/tradeloom-mcp", "./" + UNIT_PATH,
                                "./usr/share/doc/tradeloom-mcp/README.md"],
                      "the package holds the two programs in /usr/bin, the systemd unit and the README, nothing else",
                      listing)
        summary = run(["dpkg-deb", "-f", deb, "Description"]).stdout.splitlines()
        checks.expect(summary and "stdio" in summary[0] and "Streamable HTTP" in summary[0] and len(summary[0]) < 80,
                      "its description names both transports, in a synopsis under 80 characters", summary)

        depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout.strip()
        print(f"Depends: {depends}")
        names = {d.strip().split(" ")[0] for d in depends.split(",")}
        checks.expect({"libcurl4", "libpq5", "libssl3", "libsqlite3-0", "tzdata", "libc6"} <= names,
                      "it depends on libcurl, libpq, libssl (libcrypto), libsqlite3, tzdata and the C library", depends)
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

        check_env_example(checks, cli, scratch)
        check_unit(checks, deb, root, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return checks.tally()


if __name__ == "__main__":
    sys.exit(main())
