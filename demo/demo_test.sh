#!/usr/bin/env bash
# The demo session end to end, as a test: usage demo_test.sh TRADELOOM_MCP DEMO_COMMERCE.
# Builds nothing; fails when any expectation of the session fails or when the demo
# commerce service does not shut down cleanly (under the sanitizers: no leak, no error).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mcp=${1:?usage: demo_test.sh TRADELOOM_MCP DEMO_COMMERCE}
commerce=${2:?usage: demo_test.sh TRADELOOM_MCP DEMO_COMMERCE}
source "$here/commerce.sh"
trap 'stop_commerce || true' EXIT

start_commerce "$commerce"
status=0
python3 "$here/session.py" --server "$mcp" --base-url "$COMMERCE_URL" || status=$?
stopped=0
stop_commerce || stopped=$?
trap - EXIT
if ((stopped != 0)); then
  echo "demo_test: the demo commerce service exited with status $stopped on SIGTERM" >&2
  exit 1
fi
exit "$status"
