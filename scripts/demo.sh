#!/usr/bin/env bash
# The demo on a fresh machine (run as root so that missing packages can be installed):
# installs what the build needs, builds tradeloom-mcp and the demo commerce service, starts
# that service on a free loopback port, and runs the scripted MCP session against it.
# Exits with the session's status, so a failing expectation makes the demo fail.
#   BUILD_DIR  build directory (default: build)
#   JOBS       parallel build jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRADELOOM_TESTS=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target tradeloom-mcp tradeloom-demo-commerce

source demo/commerce.sh
trap 'stop_commerce || true' EXIT
start_commerce "$build/tradeloom-demo-commerce"
echo "demo commerce service at $COMMERCE_URL"
python3 demo/session.py --server "$build/tradeloom-mcp" --base-url "$COMMERCE_URL"
