#!/usr/bin/env bash
# A long run of one server, on demand (never in CI): 10,000 operator tool calls of every kind in
# one tradeloom-mcp process against the demo rows (db/demo_seed.sql) in a private PostgreSQL
# server and the voice provider stand-in (demo/vapi_standin.py), from a clean clone of this
# repository (for the release risk). bench/soak.py prints the server's resident memory, open file
# descriptors and child processes at the start, every 1,000 calls and at the end. What should
# hold: all three flat, memory within 10% of its value after the first 1,000 calls. Figures are
# printed, never asserted.
#
# usage: bench/soak.sh [--calls N]
#   BUILD_DIR   Release build directory (default: build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

calls=10000
case ${1:-} in
  --calls) calls=${2:?usage: bench/soak.sh [--calls N]} ;;
  "") ;;
  *) echo "usage: bench/soak.sh [--calls N]" >&2; exit 2 ;;
esac

source bench/lib.sh
build_bench

bench_scratch
bash scripts/pg.sh start "$work/pg" >/dev/null
bash scripts/pg.sh seed "$work/pg" db/demo_seed.sql >/dev/null
start_demo_provider
git clone -q "$root" "$work/repo"
with_db_dir=$work/repo

out=$root/bench/results/soak-$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"
with_db python3 "$root/bench/soak.py" --server "$mcp" --calls "$calls" | tee "$out/soak.txt"
echo "results: $out"
