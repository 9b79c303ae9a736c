#!/usr/bin/env bash
# The demo on a fresh machine (run as root so that missing packages can be installed):
# installs what the build needs; builds tradeloom-mcp, tradeloom and the demo commerce service;
# starts that service and a private PostgreSQL server (the schema and the demo rows), both on free
# loopback ports; and runs the scripted session: the commerce tools, then the operator tools over
# MCP and the same reports from the operator command line, the call observability reports among
# them, and last a checkout and an operator report over Streamable HTTP (--http). For those the session itself starts demo/vapi_standin.py, a loopback stand-in for the voice
# provider's call-detail endpoint, on a thread of its own, with a key made up for the run that
# reaches the operator programs through their environment only and is never printed; it ends with
# the session, so it needs no clean-up here.
# Exits with the session's status, so a failing expectation makes the demo fail. On every way
# out both servers are stopped and the temporary directory, which holds the database password,
# is removed.
#
# The operator programs run with this repository as their working directory, so that the
# release risk report describes this repository as it stands. The database settings reach them
# through their environment, never through a .env file, so no password is written into the
# repository.
#   BUILD_DIR  build directory (default: build)
#   JOBS       parallel build jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)
bash scripts/setup.sh
build=${BUILD_DIR:-build}
generator=()
[[ -f $build/CMakeCache.txt ]] || generator=(-G Ninja)
cmake "${generator[@]}" -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRADELOOM_TESTS=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target tradeloom-mcp tradeloom tradeloom-demo-commerce

source demo/commerce.sh
scratch=$(mktemp -d)
cleanup() {
  # A second signal must not cut the clean-up short; the programs started from here on inherit
  # the ignored signals, so a signal to the whole process group cannot stop them half-way either.
  trap '' INT TERM HUP
  stop_commerce >/dev/null 2>&1 || true
  bash "$root/scripts/pg.sh" stop "$scratch/pg" >/dev/null 2>&1 || true
  rm -rf -- "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

start_commerce "$build/tradeloom-demo-commerce"
echo "demo commerce service at $COMMERCE_URL"
bash scripts/pg.sh start "$scratch/pg"
bash scripts/pg.sh seed "$scratch/pg" db/demo_seed.sql
echo "demo rows loaded (db/demo_seed.sql)"
python3 demo/session.py --server "$build/tradeloom-mcp" --tradeloom "$build/tradeloom" \
  --base-url "$COMMERCE_URL" --pg-env "$scratch/pg/env" --operator-dir "$root"
