#!/usr/bin/env bash
# The whole test suite, as on a fresh machine (run as root so that missing packages can be
# installed):
#   1. installs what building and testing need (scripts/setup.sh --tests), the npm test clients
#      beside the builds of the next steps (scripts/setup.sh --clients);
#   1b. starts two steps at the lowest priority, beside all the others, so that they take only
#      the processor time the steps on the way to the result leave idle: the fuzz targets, built
#      (clang, build-fuzz), run over their seed corpora and fuzzed for a fixed number of
#      executions each (fuzz/run.sh --runs); and every source file of src/ that follows another
#      in its unity unit compiled on its own, for syntax only (build-each, unity off:
#      scripts/compile_each.py), so that a missing include cannot hide in a unity unit;
#   2. builds the programs and their tests with AddressSanitizer and UndefinedBehaviorSanitizer
#      (the tests' own code with AddressSanitizer only; Debug, build-test), warnings as errors,
#      while a private PostgreSQL server for each test program that needs one starts on loopback;
#   3. starts the sanitizer build's suite (ctest), each database test program against its own
#      server, in the background: it runs beside the steps below, and its result is told last;
#   5. builds the shipped configuration (Release, build-release), warnings as errors;
#   6. builds the Debian package from that build and runs the unpacked programs
#      (tests/package/package_test.py);
#   7. starts, beside each other and the step below, three steps that drive that build against
#      services of their own: the demo session (scripts/demo.sh); a second MCP client, the MCP
#      Inspector's command-line mode (tests/inspector/inspector_test.py); and MCP clients over
#      Streamable HTTP (--http): the TypeScript SDK's client, the Inspector and the conformance
#      suite's scenarios (tests/http/http_clients_test.py); and the README's nginx block in front
#      of the server, its metrics read by a strict parser and its access log as JSON
#      (tests/http/nginx_test.py);
#   8. builds tradeloom-mcp with ThreadSanitizer (build-tsan, that one target) and runs the HTTP
#      transport under concurrent catalogue reads and operator reports (tests/tsan/concurrency_test.py);
#   9. waits for the steps started in the background, in the order above them (demo, Inspector,
#      HTTP clients, nginx, files parsed alone, fuzz targets, suite), and tells when each ended and its result; then stops the
#      servers;
#  10. prints the processor time each step took (what a faster test command has to cut).
# Every PostgreSQL server of the run is a copy of one cluster made by initdb once
# (scripts/pg.sh template). Stops at the first step that fails (a step in the background: when
# it is told). Every build uses Ninja.
#   BUILD_DIR          the sanitizer build (default: build-test)
#   RELEASE_BUILD_DIR  the Release build (default: build-release)
#   TSAN_BUILD_DIR     the ThreadSanitizer build (default: build-tsan)
#   EACH_BUILD_DIR     the build whose files are compiled one by one (default: build-each)
#   FUZZ_RUNS          fuzzing executions per target after its corpus run (default: 20000)
#   JOBS               parallel build jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
started=$SECONDS
step() { printf '\n== %s (at %ds)\n' "$*" $((SECONDS - started)); }

# Every PostgreSQL server of the test command is a throwaway one with random passwords: their
# verifiers take one SCRAM iteration, so that connecting costs the sanitizer-built programs no
# more than a round trip (scripts/pg.sh).
export TL_PG_SCRAM_ITERATIONS=1

step "set-up"
bash scripts/setup.sh --tests --no-clients

# Configures build directory $1 with Ninja (a directory made by another generator is made anew).
configure() {
  local dir=$1
  shift
  if [[ -f $dir/CMakeCache.txt ]] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf -- "$dir"
  fi
  cmake -G Ninja -S . -B "$dir" "$@" >/dev/null
}

scratch=$(mktemp -d)
# Every server of the run is a copy of one cluster made by initdb once (scripts/pg.sh); it lies
# under /tmp, where the server user can reach it.
pg_template=$(mktemp -d /tmp/tl-pg-template.XXXXXXXX)
servers=()
server_pids=()
declare -A beside_pid=()
cleanup() {
  for pid in "${beside_pid[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # A server still starting is waited for, so that it is stopped too.
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for s in "${servers[@]}"; do bash scripts/pg.sh stop "$s" >/dev/null 2>&1 || true; done
  rm -rf "$scratch" "$pg_template"
}
trap cleanup EXIT

# Starts step NAME, the command or function given, in the background, in a process group of its
# own (so that stopping early ends all of it), its output kept in $scratch/NAME.log and the time
# it ended in $scratch/NAME.ended.
beside() {
  local name=$1
  shift
  set -m
  (
    status=0
    "$@" >"$scratch/$name.log" 2>&1 || status=$?
    echo $((SECONDS - started)) >"$scratch/$name.ended"
    times >"$scratch/$name.times"
    exit "$status"
  ) &
  beside_pid[$name]=$!
  set +m
}

# Runs step NAME, the command given, in the foreground, keeping the processor time it took.
measured() {
  local name=$1
  shift
  (
    status=0
    "$@" || status=$?
    times >"$scratch/$name.times"
    exit "$status"
  )
}

# The processor time (user and system, in whole seconds) of the processes step NAME waited for.
cpu_seconds() {
  local file=$scratch/$1.times
  [[ -s $file ]] || { echo "?"; return; }
  # The second line of `times`: the children's user and system time, as "XmY.ZZZs".
  sed -n 2p "$file" | awk '{
    s = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); s += p[1] * 60 + p[2] }
    printf "%d", s + 0.5
  }'
}

# Waits for step NAME and tells when it ended and its output (with --quiet, its output only if it
# failed); stops the test command with FAILURE if the step failed.
told() {
  local name=$1 failure=$2 quiet=${3:-} status=0
  wait "${beside_pid[$name]}" || status=$?
  unset "beside_pid[$name]"
  echo "(ended at $(cat "$scratch/$name.ended" 2>/dev/null || echo "?")s, $(cpu_seconds "$name") s of processor time)"
  if ((status != 0)) || [[ $quiet != --quiet ]]; then
    cat "$scratch/$name.log"
  fi
  if ((status != 0)); then
    echo "test.sh: $failure" >&2
    exit 1
  fi
}

# Neither of the next two steps is waited on until the end, and neither needs a time: at the
# lowest priority, they fill what the builds and the waits on servers and clients leave idle.
step "fuzz targets (built, then run over their seed corpora and fuzzed for ${FUZZ_RUNS:-20000} executions each) and every source file of the program parsed on its own: at the lowest priority, beside the steps below"
# A number of executions, not a time: the check is as strong however busy the machine is.
JOBS=$jobs beside fuzz nice -n 19 bash fuzz/run.sh --runs "${FUZZ_RUNS:-20000}"
# The builds compile each library as one unit; here each file of src/ is parsed alone, so that
# one that lacks an include its unit's other files bring in cannot hide there.
each=${EACH_BUILD_DIR:-build-each}
configure "$each" -DCMAKE_BUILD_TYPE=Debug -DTRADELOOM_TESTS=OFF -DTRADELOOM_UNITY=OFF -DTRADELOOM_WERROR=ON
beside each nice -n 19 python3 scripts/compile_each.py "$each" "$jobs"

step "sanitizer build (Debug, warnings as errors), the test programs' PostgreSQL servers, and the npm test clients"
# The npm test clients (downloading and unpacking, mostly waiting) install beside the builds
# until the steps that run them.
beside clients bash scripts/setup.sh --clients
build=${BUILD_DIR:-build-test}
configure "$build" -DCMAKE_BUILD_TYPE=Debug -DTRADELOOM_SANITIZE=ON -DTRADELOOM_TESTS=ON -DTRADELOOM_WERROR=ON
# One server for each program that needs one (the build lists them), started while the build
# runs; the suite waits for them below.
bash scripts/pg.sh template "$pg_template"
export TL_PG_TEMPLATE=$pg_template
mkdir -p "$scratch/pg"
mapfile -t database_programs < <(grep -v '^$' "$build/database_tests.txt")
for p in "${database_programs[@]}"; do
  servers+=("$scratch/pg/$p")
  (
    status=0
    bash scripts/pg.sh start "$scratch/pg/$p" >"$scratch/pg-$p.log" 2>&1 || status=$?
    echo "$status" >"$scratch/pg-$p.status"
  ) &
  server_pids+=($!)
done
measured build cmake --build "$build" -j"$jobs"

step "the suite under the sanitizers, started beside the steps below"
# Once every server is up (each start writes its exit status), twice as many tests as processors:
# many of them wait on a server or a child process.
run_suite() {
  for p in "${database_programs[@]}"; do
    until [[ -s $scratch/pg-$p.status ]]; do sleep 0.2; done
    if [[ $(<"$scratch/pg-$p.status") != 0 ]]; then
      cat "$scratch/pg-$p.log"
      echo "test.sh: the PostgreSQL server of $p did not start"
      return 1
    fi
  done
  export TL_TEST_PG_ROOT=$scratch/pg TL_REQUIRE_PG=1
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  ctest --test-dir "$build" --output-on-failure -j$((jobs * 2))
}
beside suite run_suite

step "Release build (warnings as errors)"
# The shipped configuration (the C++ runtime linked in), which the next four steps drive. The
# -Werror setting stays in the build's cache, which the demo configures again without it.
release=${RELEASE_BUILD_DIR:-build-release}
configure "$release" -DCMAKE_BUILD_TYPE=Release -DTRADELOOM_TESTS=OFF -DTRADELOOM_WERROR=ON
measured release cmake --build "$release" -j"$jobs" --target tradeloom-mcp tradeloom tradeloom-demo-commerce

# Before the demo session starts: the demo configures and builds this directory again (nothing to
# do, but the build files are read and written), which must not overlap the install and cpack.
step "the Debian package, unpacked and run"
measured package python3 tests/package/package_test.py "$release"

step "the npm test clients: installed"
told clients "installing the npm test clients failed" --quiet

# The demo session and the two MCP client tests each start their own services on ports they pick
# themselves, and much of their time is spent waiting on a client, a server or a database: they
# run beside each other and the step below, and are told last with the suite. None of them
# changes the build.
step "the demo session against the Release build, beside the steps below"
BUILD_DIR=$release JOBS=$jobs beside demo bash scripts/demo.sh

step "the MCP Inspector against the Release build, beside the steps below"
beside inspector python3 tests/inspector/inspector_test.py "$release"

step "MCP clients over Streamable HTTP against the Release build, beside the steps below"
beside http python3 tests/http/http_clients_test.py "$release"

step "the nginx TLS proxy of the README, the metrics and the access log against the Release build, beside the steps below"
beside nginx python3 tests/http/nginx_test.py "$release"

step "ThreadSanitizer: the HTTP transport under concurrent load"
tsan=${TSAN_BUILD_DIR:-build-tsan}
configure "$tsan" -DCMAKE_BUILD_TYPE=Debug -DTRADELOOM_TSAN=ON -DTRADELOOM_TESTS=OFF -DTRADELOOM_WERROR=ON
measured tsan-build cmake --build "$tsan" -j"$jobs" --target tradeloom-mcp
measured tsan python3 tests/tsan/concurrency_test.py "$tsan" "$release"

step "the demo session against the Release build: its result"
told demo "the demo session against the Release build failed" --quiet
echo "demo session against the Release build: every expectation held"

step "the MCP Inspector: its result"
told inspector "the MCP Inspector test failed"

step "MCP clients over Streamable HTTP: their result"
told http "the Streamable HTTP client test failed"

step "the nginx TLS proxy, the metrics and the access log: their result"
told nginx "the nginx proxy test failed"

step "every source file on its own: the result"
told each "a source file does not compile on its own" --quiet
tail -1 "$scratch/each.log"

step "fuzz targets: their result"
told fuzz "a fuzz target failed"

step "the suite under the sanitizers: its result"
told suite "the suite failed" --quiet
grep -E '^ *[0-9]+/[0-9]+ Test|tests passed|Total Test time' "$scratch/suite.log"
echo "googletest cases passed: $(grep -h '^\[  PASSED  \]' "$build/Testing/Temporary/LastTest.log" | awk '{s += $4} END {print s + 0}')"

step "processor time by step (user and system, seconds)"
for name in build suite fuzz each release package clients demo inspector http nginx tsan-build tsan; do
  printf '%-11s %s\n' "$name" "$(cpu_seconds "$name")"
done
