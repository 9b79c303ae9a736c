#!/usr/bin/env bash
# Tool calls against dependencies that stop answering, on demand (never in CI): a database
# that stalls mid-exchange, a table another session keeps locked, and a voice provider that
# never answers, each against one running Release tradeloom-mcp (bench/stalls.py), with the
# demo rows in a private PostgreSQL server and a clean clone of this repository as the
# working directory. What should hold: each call answers within its time budget plus 5
# seconds, its report says the budget was spent once, and the ping sent right after it is
# answered at once. Figures are printed, never asserted.
#
# usage: bench/stalls.sh [--budget SECONDS]
#   BUILD_DIR   Release build directory (default: build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source bench/lib.sh
build_bench

bench_scratch
bash scripts/pg.sh start "$work/pg" >/dev/null
bash scripts/pg.sh seed "$work/pg" db/demo_seed.sql >/dev/null
git clone -q "$root" "$work/repo"
out=$root/bench/results/stalls-$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"
python3 bench/stalls.py --server "$mcp" --pg-env "$work/pg/env" --dir "$work/repo" "$@" | tee "$out/stalls.txt"
