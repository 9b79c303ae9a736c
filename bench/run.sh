#!/usr/bin/env bash
# Measures tradeloom-mcp's stdio serving against the I/O floor of the shared MCP benchmark, and
# the operator command line, on demand (never in CI): a Release build in build-bench, the
# benchmark and four small C programs (spawn_time.c, pg_connect.c, load_libpq.c, provider_rtt.c)
# built in a temporary directory, then these runs:
#   1. operator mode (22 tools) against the floor, line framing;
#   2. the same in header (Content-Length) framing;
#   3. tools/call search_products round trips against the demo commerce service on loopback;
#   4. whole processes (wall-clock and CPU time), interleaved: `tradeloom sales outcome-guide`,
#      `tradeloom health` against a private PostgreSQL server (scripts/pg.sh; the binding
#      confirmed, so it connects and pings), /bin/true as the cost of a process as such,
#      load_libpq.c, which only loads libpq, the other large part of health, and `tradeloom calls
#      cleanup-plan` on the rows of bench/calls_seed.sql (40 active, 25 stale, 10 of those with a
#      provider UUID) with the voice provider stand-in (demo/vapi_standin.py) answering on
#      loopback; in blocks alternating with them, one PostgreSQL connection alone (connect,
#      SELECT 1, close) and one provider round trip alone (provider_rtt.c), each timed in a loop
#      inside one process, so that no process start-up counts. Before the blocks, one cleanup-plan
#      run is checked (15 candidates, 10 for manual review) and its cost counted, not assumed: the
#      database connections it opens, as the growth of pg_stat_database.sessions around single
#      runs (read by the owner role once every other session has ended; calibrated against two
#      readings with nothing between them, and cross-checked on `tradeloom health`), and the
#      provider round trips it makes, as the lines the stand-in logs;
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

source bench/lib.sh
build_bench tradeloom-demo-commerce

src=${BENCH_SRC:-../shared/bench}
[[ -f $src/compare.sh ]] || { echo "bench: no benchmark sources at $src (set BENCH_SRC)" >&2; exit 2; }
source demo/commerce.sh
bench_cleanup_extra() { stop_commerce; }
bench_scratch
cp -r "$src"/. "$work"
rm -rf "$work/results"
make -s -C "$work" >/dev/null
bench_cc spawn_time
bench_cc pg_connect libpq
cc -O2 -o "$work/load-libpq" bench/load_libpq.c -ldl
bench_cc provider_rtt libcurl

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

echo "== the operator command line as whole processes, one PostgreSQL connection and one provider round trip alone"
bash scripts/pg.sh start "$work/pg"
bash scripts/pg.sh seed "$work/pg" bench/calls_seed.sql
start_stale_provider

# health must find the binding confirmed and the server answering, or it measures something else.
if ! health=$(with_db "$tradeloom" health) || [[ $health != *'"observability_readiness": "ready"'* ]]; then
  echo "bench: tradeloom health is not ready against the private server:" >&2
  printf '%s\n' "$health" >&2
  exit 1
fi
# The readback must find the stand-in: of the 25 stale rows, the 10 with a UUID read back (5 still
# ringing, 5 ended with a transcript, which against the stored "queued" is a terminal mismatch, not
# "terminal"), the other 15 never asked about.
readback=$(with_db "$tradeloom" calls provider-readback --human) || { echo "bench: tradeloom calls provider-readback failed" >&2; exit 1; }
if [[ $readback != "readiness=ready ready=true total=25 open=5 terminal=0 transcript_present=5 "* ]]; then
  echo "bench: the provider readback did not read the benchmark rows back from the stand-in:" >&2
  printf '%s\n' "$readback" >&2
  exit 1
fi
# One cleanup-plan run: the plan must be the one the rows make, every provider request answered
# with 200; the lines the stand-in logged during it are its provider round trips.
logged=$(wc -l <"$work/provider.log")
plan=$(with_db "$tradeloom" calls cleanup-plan --human) || { echo "bench: tradeloom calls cleanup-plan failed" >&2; exit 1; }
round_trips=$(($(wc -l <"$work/provider.log") - logged))
if [[ $plan != "readiness=ready ready=true candidates=15 manual_review=10 "* ]] || ((round_trips < 1)) ||
  tail -n "$round_trips" "$work/provider.log" | grep -qv ' 200$'; then
  echo "bench: tradeloom calls cleanup-plan did not plan the benchmark rows as expected:" >&2
  printf '%s\n' "${plan%%$'\n'*}" >&2
  tail -n "$round_trips" "$work/provider.log" >&2
  exit 1
fi
# Connections: the growth of the session count between two readings with nothing between them is
# what one reading adds; it must come out the same twice. Then three runs of the command, which
# must agree, and health, which makes one connection, as a check of the method.
calibrate_sessions
deltas=()
for _ in 1 2 3; do
  delta=$(sessions_of with_db "$tradeloom" calls cleanup-plan) || { echo "bench: counting connections failed" >&2; exit 1; }
  deltas+=("$delta")
done
health_connections=$(sessions_of with_db "$tradeloom" health) || { echo "bench: counting connections failed" >&2; exit 1; }
if [[ ${deltas[0]} != "${deltas[1]}" || ${deltas[0]} != "${deltas[2]}" ]]; then
  echo "bench: cleanup-plan runs opened different numbers of connections: ${deltas[*]}" >&2
  status=1
fi
printf '{"label":"cleanup-plan chain","db_connections":%d,"db_connection_runs":[%s],"health_db_connections":%d,"reading_sessions":%d,"provider_round_trips":%d}\n' \
  "${deltas[0]}" "$(IFS=,; echo "${deltas[*]}")" "$health_connections" "$reading_sessions" "$round_trips" \
  >>"$out/processes.jsonl"
echo "one cleanup-plan run: ${deltas[0]} database connections (runs: ${deltas[*]}; health: $health_connections), $round_trips provider round trips"

if ((${#quick[@]})); then blocks=3; else blocks=10; fi
# Blocks of the processes, interleaved, alternate with blocks of the connection alone and of the
# provider round trip alone. After each run, connection and round trip comes a short untimed
# pause: right after a connection the server is still ending its backend, which on a small machine
# slows whatever starts next.
for ((b = 1; b <= blocks; b++)); do
  with_db "$work/pg-connect" --runs 20 --gap-ms 20 >>"$out/processes.jsonl" || status=1
  with_db "$work/provider-rtt" --runs 20 --gap-ms 20 -- "${provider_ids[@]}" >>"$out/processes.jsonl" || status=1
  with_db "$work/spawn-time" --runs 20 --warmup 2 --gap-ms 20 -- true /bin/true \
    -- outcome-guide "$tradeloom" sales outcome-guide -- load-libpq "$work/load-libpq" \
    -- health "$tradeloom" health -- cleanup-plan "$tradeloom" calls cleanup-plan >>"$out/processes.jsonl" || status=1
done
kill -TERM "$provider_pid" && wait "$provider_pid" || status=1
provider_pid=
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
