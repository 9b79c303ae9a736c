#!/usr/bin/env bash
# Installs, builds with AddressSanitizer and UndefinedBehaviorSanitizer, starts a private
# PostgreSQL server on loopback, runs every test, and stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build-test}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTRADELOOM_SANITIZE=ON -DTRADELOOM_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

scratch=$(mktemp -d)
trap 'bash scripts/pg.sh stop "$scratch/pg" >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
bash scripts/pg.sh start "$scratch/pg"
set -a
. "$scratch/pg/test.env"
set +a
export TL_REQUIRE_PG=1

# The shipped configuration too (Release, C++ runtime linked in): the demo session drives those
# binaries end to end against their own servers.
if ! BUILD_DIR=${RELEASE_BUILD_DIR:-build-release} bash scripts/demo.sh >"$scratch/demo.log" 2>&1; then
  tail -n 60 "$scratch/demo.log"
  echo "test.sh: the demo session against the Release build failed" >&2
  exit 1
fi
echo "demo session against the Release build: every expectation held"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
