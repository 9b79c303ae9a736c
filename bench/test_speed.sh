#!/usr/bin/env bash
# Times the test command as contributors meet it, on demand (never in CI), and prints three
# figures beside their targets:
#   1. a fresh clone of this repository's HEAD: `bash scripts/test.sh` from `git clone` to its
#      last line (the set-up's packages already installed; nothing built) — target 10 minutes;
#   2. the same command again in the same clone — target 3 minutes;
#   3. one report's source edited (a comment line added to src/ops/crm/status.cpp): rebuilding the
#      test program of that report in the sanitizer build and running the report's tests
#      (CRMStatusTest) against a running server — target 60 seconds.
# The clone is made in a temporary directory and removed at the end; its test logs are kept in
# bench/results/. Figures are printed, never asserted; the exit code is non-zero only when a run
# fails.
#
# usage: bench/test_speed.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/bench/results/test-speed-$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"
work=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && bash "$root/scripts/pg.sh" stop "$server" >/dev/null 2>&1
  rm -rf -- "$work"
}
trap cleanup EXIT

clone=$work/clone
start=$SECONDS
git clone -q "$root" "$clone"
(cd "$clone" && bash scripts/test.sh) >"$out/fresh.log" 2>&1 || { tail -n 40 "$out/fresh.log"; exit 1; }
fresh=$((SECONDS - start))

start=$SECONDS
(cd "$clone" && bash scripts/test.sh) >"$out/second.log" 2>&1 || { tail -n 40 "$out/second.log"; exit 1; }
second=$((SECONDS - start))

# The edit-build-test loop of one report, with the server of its program already running, as
# a developer has it.
server=$work/pg
TL_PG_SCRAM_ITERATIONS=1 bash "$clone/scripts/pg.sh" start "$server" >/dev/null
echo "// an edit" >>"$clone/src/ops/crm/status.cpp"
start=$SECONDS
(
  cd "$clone"
  set -a
  . "$server/test.env"
  set +a
  export TL_REQUIRE_PG=1
  cmake --build build-test -j"$(nproc)" --target sales_gates_test
  build-test/tests/sales_gates_test --gtest_filter='CRMStatusTest.*'
) >"$out/edit.log" 2>&1 || { tail -n 40 "$out/edit.log"; exit 1; }
edit=$((SECONDS - start))

load=$(cut -d' ' -f1-3 /proc/loadavg)
printf '%-44s %8s %8s\n' "figure" "seconds" "target"
printf '%-44s %8d %8d\n' "fresh clone: scripts/test.sh" "$fresh" 600
printf '%-44s %8d %8d\n' "second run in the same clone" "$second" 180
printf '%-44s %8d %8d\n' "edit one report, rebuild, run its tests" "$edit" 60
echo "load average at the end: $load; logs: $out"
printf '{"label":"test speed","fresh_s":%d,"second_s":%d,"edit_s":%d,"loadavg":"%s"}\n' \
  "$fresh" "$second" "$edit" "$load" >"$out/figures.json"
