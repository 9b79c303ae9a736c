#!/usr/bin/env bash
# Measures tradeloom-mcp's stdio serving against the I/O floor of the shared MCP benchmark, and
# the operator command line, on demand (never in CI): a Release build in build-bench, the
# benchmark and three small C programs (spawn_time.c, pg_connect.c, load_libpq.c) built in a
# temporary directory, then these runs:
#   1. operator mode (22 tools) against the floor, line framing;
#   2. the same in header (Content-Length) framing;
#   3. tools/call search_products round trips against the demo commerce service on loopback;
#   4. whole processes (wall-clock and CPU time), interleaved: `tradeloom sales outcome-guide`,
#      `tradeloom health` against a private PostgreSQL server (scripts/pg.sh; the binding
#      confirmed, so it connects and pings), /bin/true as the cost of a process as such, and
#      load_libpq.c, which only loads libpq, the other large part of health; in blocks
#      alternating with them, one PostgreSQL connection alone (connect, SELECT 1, close) timed
#      in a loop inside one process, so that no process start-up counts as connection time;
#   5. tools/call get_release_risk through the server in operator mode, from the repository root,
#      beside the two child processes it runs (git rev-parse, scripts/release_risk_report.py)
#      timed alone.
# Prints the benchmark's tables, then the ratios against the targets. Figures are reported,
# never asserted: the exit code is non-zero only when a run's reply checks fail or a run fails.
#
# usage: bench/run.sh [--quick] [--rounds K]
#   BENCH_SRC   the benchmark's sources (default: ../shared/bench beside the repository)
#   BUILD_DIR   Release build directory (default: build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

quick=()
rounds=2
while (($#)); do
  case $1 in
    --quick) quick=(--quick); shift ;;
    --rounds) rounds=${2:?--rounds needs a number}; shift 2 ;;
    *) echo "usage: bench/run.sh [--quick] [--rounds K]" >&2; exit 2 ;;
  esac
done

build=${BUILD_DIR:-build-bench}
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRADELOOM_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j2 --target tradeloom-mcp tradeloom tradeloom-demo-commerce >/dev/null
mcp=$root/$build/tradeloom-mcp
tradeloom=$root/$build/tradeloom

src=${BENCH_SRC:-../shared/bench}
[[ -f $src/compare.sh ]] || { echo "bench: no benchmark sources at $src (set BENCH_SRC)" >&2; exit 2; }
work=$(mktemp -d)
source demo/commerce.sh
cleanup() {
  trap '' INT TERM HUP
  stop_commerce >/dev/null 2>&1 || true
  bash "$root/scripts/pg.sh" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
cp -r "$src"/. "$work"
rm -rf "$work/results"
make -s -C "$work" >/dev/null
cc -O2 -o "$work/spawn-time" bench/spawn_time.c
# shellcheck disable=SC2046  # pkg-config prints several words on purpose
cc -O2 -o "$work/pg-connect" bench/pg_connect.c $(pkg-config --cflags --libs libpq)
cc -O2 -o "$work/load-libpq" bench/load_libpq.c -ldl

out=$root/bench/results/$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"
status=0
operator=(--names server,floor --rounds "$rounds" "${quick[@]}"
          --a-opts '--env TRADELOOM_API_KEY=bench --env TRADELOOM_MCP_OPERATOR=1')
for framing in line header; do
  echo "== operator mode against the floor, $framing framing"
  "$work/compare.sh" "${operator[@]}" --framing "$framing" --out "$out/$framing" \
    -- "$mcp" -- "$work/limit/mcp-limit" || status=1
  echo
done

echo "== tools/call search_products through the demo commerce service"
start_commerce "$root/$build/tradeloom-demo-commerce"
call_env=(--env "TRADELOOM_BASE_URL=$COMMERCE_URL" --env TRADELOOM_API_KEY=tl_demo_full_key)
# One call first, so that a broken set-up shows its tool error instead of bare figures.
reply=$("$work/driver/mcp-bench" "${call_env[@]}" --capture tools/call \
  --params '{"name":"search_products","arguments":{"limit":2}}' -- "$mcp")
if [[ $reply != *'"isError":false'* ]]; then
  echo "bench: tools/call search_products failed: $reply" >&2
  exit 1
fi
"$work/driver/mcp-bench" "${call_env[@]}" "${quick[@]}" --skip startup --skip pipelined \
  --call search_products --call-args '{"limit":2}' --label server-call --json-file "$out/call.jsonl" \
  -- "$mcp" || status=1
stop_commerce || status=1
echo

echo "== the operator command line as whole processes, and one PostgreSQL connection alone"
bash scripts/pg.sh start "$work/pg"
# Runs a command with the database settings of the private server in its environment (never in a
# command line), from the temporary directory, where no .env or .env.local can change them.
with_db() {
  (
    set -a
    . "$work/pg/env"
    set +a
    unset TL_PG_OWNER_USER TL_PG_OWNER_PASSWORD
    export PGHOST=$DATABASE_HOST PGPORT=$DATABASE_PORT PGDATABASE=$DATABASE_NAME PGUSER=$DATABASE_USER \
      PGPASSWORD=$DATABASE_PASSWORD PGSSLMODE=$DATABASE_SSL_MODE
    cd "$work"
    "$@"
  )
}
# health must find the binding confirmed and the server answering, or it measures something else.
if ! health=$(with_db "$tradeloom" health) || [[ $health != *'"observability_readiness": "ready"'* ]]; then
  echo "bench: tradeloom health is not ready against the private server:" >&2
  printf '%s\n' "$health" >&2
  exit 1
fi
if ((${#quick[@]})); then blocks=3; else blocks=10; fi
# Blocks of the processes, interleaved, alternate with blocks of the connection alone. After each
# run and each connection comes a short untimed pause: right after a connection the server is
# still ending its backend, which on a small machine slows whatever starts next.
for ((b = 1; b <= blocks; b++)); do
  with_db "$work/pg-connect" --runs 20 --gap-ms 20 >>"$out/processes.jsonl" || status=1
  with_db "$work/spawn-time" --runs 20 --warmup 2 --gap-ms 20 -- true /bin/true \
    -- outcome-guide "$tradeloom" sales outcome-guide -- load-libpq "$work/load-libpq" \
    -- health "$tradeloom" health >>"$out/processes.jsonl" || status=1
done
bash scripts/pg.sh stop "$work/pg" >/dev/null
echo "$((blocks * 20)) runs each, in $blocks blocks"
echo

echo "== tools/call get_release_risk in operator mode, from the repository root"
operator_env=(--env TRADELOOM_API_KEY=bench --env TRADELOOM_MCP_OPERATOR=1)
reply=$("$work/driver/mcp-bench" "${operator_env[@]}" --capture tools/call \
  --params '{"name":"get_release_risk","arguments":{}}' -- "$mcp")
if [[ $reply != *'"isError":false'* ]]; then
  echo "bench: tools/call get_release_risk failed: ${reply:0:2000}" >&2
  exit 1
fi
# One call runs git and a Python script (hundreds of milliseconds): few calls, few pings around them.
if ((${#quick[@]})); then calls=(--reps 1 --rtt-call 5); else calls=(--reps 2 --rtt-call 15); fi
"$work/driver/mcp-bench" "${operator_env[@]}" --skip startup --skip pipelined "${calls[@]}" --rtt 200 \
  --rtt-list 50 --warmup 100 --call get_release_risk --label release-risk-call \
  --json-file "$out/release_call.jsonl" -- "$mcp" || status=1
if ((${#quick[@]})); then runs=5; else runs=20; fi
"$work/spawn-time" --runs "$runs" --warmup 1 -- git-toplevel git rev-parse --show-toplevel \
  -- release-risk-script python3 scripts/release_risk_report.py --repo "$root" --json \
  >>"$out/processes.jsonl" || status=1
echo

echo "== ratios against the targets (runs kept in ${out#"$root"/})"
python3 bench/targets.py --line "$out/line" --header "$out/header" --call "$out/call.jsonl" \
  --processes "$out/processes.jsonl" --release-call "$out/release_call.jsonl" || status=1
exit $status
