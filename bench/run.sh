#!/usr/bin/env bash
# Measures tradeloom-mcp's stdio serving against the I/O floor of the shared MCP benchmark,
# on demand (never in CI): a Release build in build-bench, the benchmark built in a temporary
# copy, then three runs:
#   1. operator mode (22 tools) against the floor, line framing;
#   2. the same in header (Content-Length) framing;
#   3. tools/call search_products round trips against the demo commerce service on loopback.
# Prints the benchmark's tables, then the ratios against the targets. Figures are reported,
# never asserted: the exit code is non-zero only when a run's reply checks fail.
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
cmake --build "$build" -j2 --target tradeloom-mcp tradeloom-demo-commerce >/dev/null
mcp=$root/$build/tradeloom-mcp

src=${BENCH_SRC:-../shared/bench}
[[ -f $src/compare.sh ]] || { echo "bench: no benchmark sources at $src (set BENCH_SRC)" >&2; exit 2; }
work=$(mktemp -d)
source demo/commerce.sh
trap 'stop_commerce || true; rm -rf "$work"' EXIT
cp -r "$src"/. "$work"
rm -rf "$work/results"
make -s -C "$work" >/dev/null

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

echo "== ratios against the targets (runs kept in ${out#"$root"/})"
python3 bench/targets.py "$out/line" "$out/header" "$out/call.jsonl" || status=1
exit $status
