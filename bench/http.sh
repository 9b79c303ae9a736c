#!/usr/bin/env bash
# Measures tradeloom-mcp's Streamable HTTP serving (--http) on demand (never in CI), each figure
# beside two other servers measured in the same run:
#   floor   bench/http/floor.cpp: Boost.Beast in the server's shape, answering every POST with a
#           fixed JSON-RPC reply (tools/list with the server's own reply bytes);
#   server  tradeloom-mcp --http 127.0.0.1:0 in normal mode with its own key (TRADELOOM_API_KEY=
#           bench, TRADELOOM_BASE_URL pointing at a closed loopback port: ping and tools/list make
#           no commerce call), the sessions starting without Authorization, so with its key;
#   peer    bench/http/peer.mjs: the official TypeScript SDK's StreamableHTTPServerTransport
#           (pinned by bench/http/package-lock.json) answering ping and the server's tools/list.
# In every block the three are started fresh on loopback with port 0 (each URL read from the
# server's standard-error line), their idle memory is read, and then the load driver
# (bench/http/load.cpp: raw sockets, one keep-alive connection per session) runs each step on
# the three in turn (floor, server, peer, floor, ...), so that a figure of one is measured within
# seconds of the same figure of the others: ping and tools/list round trips on one session, then
# pings per second with 1, 8 and 64 sessions (with each server's CPU time per reply, and its
# memory while the sessions are open). Prints the figures, the ratios of each block's server
# figure to the floor's and the peer's of the same block (medians over the blocks) and the
# targets; keeps the runs, the table and the machine's load (uptime) in bench/results/http-DATE/.
# Figures are reported, never asserted: the exit code is non-zero only when a run fails or a
# reply check fails.
#
# usage: bash bench/http.sh [--quick] [--blocks K]     (default 5 blocks; --quick: 2, short steps)
#   BUILD_DIR   Release build directory (default: build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

quick=()
blocks=
while (($#)); do
  case $1 in
    --quick) quick=(--quick); shift ;;
    --blocks) blocks=${2:?--blocks needs a number}; shift 2 ;;
    *) echo "usage: bash bench/http.sh [--quick] [--blocks K]" >&2; exit 2 ;;
  esac
done
[[ -n $blocks ]] || blocks=$((${#quick[@]} ? 2 : 5))

source bench/lib.sh
build_bench

# The peer's packages, at the versions of the lock file; again only when the lock file changed.
stamp=bench/http/node_modules/.package-lock.json
if [[ ! -f $stamp || bench/http/package-lock.json -nt $stamp ]]; then
  (cd bench/http && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

work=$(mktemp -d)
declare -A pids=() urls=()
cleanup() {
  trap '' INT TERM HUP
  stop_servers
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# The floor as the Release build compiles the server (-O3 -DNDEBUG); the driver optimised.
g++ -std=c++23 -O3 -DNDEBUG -pthread -o "$work/http-floor" bench/http/floor.cpp
g++ -std=c++23 -O2 -o "$work/http-load" bench/http/load.cpp

# Starts NAME (floor, server or peer) from $work, standard error to $work/NAME.err, and waits
# up to 20 s for its listening line; sets ${pids[NAME]} and ${urls[NAME]}.
start_server() {
  local name=$1 line= i
  : >"$work/$name.err"
  case $name in
    floor) (cd "$work" && exec ./http-floor tools_list.json) 2>"$work/$name.err" & ;;
    server)
      (cd "$work" && exec env -u TRADELOOM_MCP_OPERATOR -u TRADELOOM_MCP_ALLOWED_ORIGINS TRADELOOM_API_KEY=bench \
        TRADELOOM_BASE_URL=http://127.0.0.1:9 "$mcp" --http 127.0.0.1:0 </dev/null) 2>"$work/$name.err" & ;;
    peer) (cd "$work" && exec node "$root/bench/http/peer.mjs" tools_list.json) 2>"$work/$name.err" & ;;
  esac
  pids[$name]=$!
  for ((i = 0; i < 400; i++)); do
    line=$(grep -m1 -o 'listening on http://[^ ]*' "$work/$name.err" || true)
    [[ -n $line ]] && break
    kill -0 "${pids[$name]}" 2>/dev/null || { cat "$work/$name.err" >&2; echo "bench: $name did not start" >&2; exit 1; }
    sleep 0.05
  done
  [[ -n $line ]] || { echo "bench: $name did not report its URL within 20 s" >&2; exit 1; }
  urls[$name]=${line#listening on }
}

stop_servers() {
  local name
  for name in "${!pids[@]}"; do
    kill -TERM "${pids[$name]}" 2>/dev/null || true
    wait "${pids[$name]}" 2>/dev/null || true
  done
  pids=()
  urls=()
}

# The server's own tools/list reply, which the floor sends back as it is and the peer lists.
start_server server
"$work/http-load" --capture tools/list "${urls[server]}" >"$work/tools_list.json"
stop_servers

out=$root/bench/results/http-$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"
cp "$work/tools_list.json" "$out/"
status=0
sides=(floor server peer)
{
  echo "nproc $(nproc)"
  echo "before: $(uptime)"
} >"$out/load.txt"
for ((b = 1; b <= blocks; b++)); do
  echo "block $b/$blocks" >&2
  for name in "${sides[@]}"; do start_server "$name"; done
  for step in memory rtt rps=1 rps=8 rps=64; do
    for name in "${sides[@]}"; do
      if ! "$work/http-load" "${quick[@]}" --pid "${pids[$name]}" --label "$name" --block "$b" "$step" "${urls[$name]}" \
        >>"$out/runs.jsonl"; then
        echo "bench: a check failed for $name, $step, block $b (see $out/runs.jsonl)" >&2
        status=1
      fi
    done
  done
  stop_servers
  echo "after block $b: $(uptime)" >>"$out/load.txt"
done
python3 bench/http/compare.py "$out/runs.jsonl" | tee "$out/table.txt" || status=1
cat "$out/load.txt"
echo "runs kept in $out" >&2
exit $status
