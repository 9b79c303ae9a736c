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
# The load driver (bench/http/load.cpp, raw sockets, one keep-alive connection per session)
# measures ping and tools/list round trips on one session, pings per second with 1, 8 and 64
# sessions, and the server's memory idle and with 64 sessions open (see load.cpp). Each server is
# started fresh in every block, in turn (floor, server, peer, floor, ...), on loopback with port 0,
# its URL read from its standard-error line. Prints the figures, the ratios of each block's server
# figure to the floor's and the peer's of the same block (medians over the blocks) and the
# targets; keeps the runs, the table and the machine's load (uptime) in bench/results/http-DATE/.
# Figures are reported, never asserted: the exit code is non-zero only when a run fails or a
# reply check fails.
#
# usage: bash bench/http.sh [--quick] [--blocks K]     (default 5 blocks; --quick: 2, short runs)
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
pid=
cleanup() {
  trap '' INT TERM HUP
  stop_server
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# The floor as the Release build compiles the server (-O3 -DNDEBUG); the driver optimised.
g++ -std=c++23 -O3 -DNDEBUG -pthread -o "$work/http-floor" bench/http/floor.cpp
g++ -std=c++23 -O2 -o "$work/http-load" bench/http/load.cpp

# Starts NAME (floor, server or peer) from $work, standard error to $work/NAME.err, and waits
# up to 20 s for its listening line; sets $pid and $url.
start_server() {
  local name=$1 line i
  : >"$work/$name.err"
  case $name in
    floor) (cd "$work" && exec ./http-floor tools_list.json) 2>"$work/$name.err" & ;;
    server)
      (cd "$work" && exec env -u TRADELOOM_MCP_OPERATOR -u TRADELOOM_MCP_ALLOWED_ORIGINS TRADELOOM_API_KEY=bench \
        TRADELOOM_BASE_URL=http://127.0.0.1:9 "$mcp" --http 127.0.0.1:0 </dev/null) 2>"$work/$name.err" & ;;
    peer) (cd "$work" && exec node "$root/bench/http/peer.mjs" tools_list.json) 2>"$work/$name.err" & ;;
  esac
  pid=$!
  for ((i = 0; i < 400; i++)); do
    line=$(grep -m1 -o 'listening on http://[^ ]*' "$work/$name.err" || true)
    [[ -n $line ]] && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/$name.err" >&2; echo "bench: $name did not start" >&2; exit 1; }
    sleep 0.05
  done
  [[ -n $line ]] || { echo "bench: $name did not report its URL within 20 s" >&2; exit 1; }
  url=${line#listening on }
}

stop_server() {
  if [[ -n $pid ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  fi
}

# The server's own tools/list reply, which the floor sends back as it is and the peer lists.
start_server server
"$work/http-load" --capture tools/list "$url" >"$work/tools_list.json"
stop_server

out=$root/bench/results/http-$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"
cp "$work/tools_list.json" "$out/"
status=0
{
  echo "nproc $(nproc)"
  echo "before: $(uptime)"
} >"$out/load.txt"
for ((b = 1; b <= blocks; b++)); do
  for name in floor server peer; do
    echo "block $b/$blocks: $name" >&2
    start_server "$name"
    if ! "$work/http-load" "${quick[@]}" --pid "$pid" --label "$name" "$url" >>"$out/$name.jsonl"; then
      echo "bench: a check failed for $name in block $b (see $out/$name.jsonl)" >&2
      status=1
    fi
    stop_server
  done
  echo "after block $b: $(uptime)" >>"$out/load.txt"
done
python3 bench/http/compare.py "$out" | tee "$out/table.txt" || status=1
echo "runs kept in $out" >&2
exit $status
