#!/usr/bin/env bash
# The demo session end to end, as a test: usage demo_test.sh TRADELOOM_MCP DEMO_COMMERCE TRADELOOM.
# Builds nothing. Starts the demo commerce service and a private PostgreSQL server of its own
# (scripts/pg.sh, on a free loopback port, with the schema and the demo rows), so it shares no
# database with the other tests. Fails when any expectation of the session fails or when the demo
# commerce service does not shut down cleanly (under the sanitizers: no leak, no error).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
usage="usage: demo_test.sh TRADELOOM_MCP DEMO_COMMERCE TRADELOOM"
mcp=${1:?$usage}
commerce=${2:?$usage}
tradeloom=${3:?$usage}
source "$here/commerce.sh"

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

bash "$root/scripts/pg.sh" start "$scratch/pg"
bash "$root/scripts/pg.sh" seed "$scratch/pg" "$root/db/demo_seed.sql"
start_commerce "$commerce"
status=0
python3 "$here/session.py" --server "$mcp" --tradeloom "$tradeloom" --base-url "$COMMERCE_URL" \
  --pg-env "$scratch/pg/env" --operator-dir "$root" || status=$?
stopped=0
stop_commerce || stopped=$?
if ((stopped != 0)); then
  echo "demo_test: the demo commerce service exited with status $stopped on SIGTERM" >&2
  exit 1
fi
exit "$status"
