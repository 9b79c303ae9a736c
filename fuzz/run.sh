#!/usr/bin/env bash
# Builds the fuzz targets (clang 16, libc++, libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each of them: first over its whole seed corpus in
# fuzz/corpus/<target>/, every input once, then fuzzing for a bounded time or number of
# executions. New inputs and any
# crash go to a scratch directory, never into the repository's corpus. Exits non-zero when an
# input crashes a target or breaks one of its checks.
#
# usage: fuzz/run.sh [--seconds N | --runs N] [--keep DIR] [TARGET...]
#   --seconds N  fuzzing time per target after the corpus run (default 12; 0: corpus only)
#   --runs N     instead: N executions per target after the corpus run, however long they take
#   --keep DIR   keep the new inputs and crash files in DIR (default: a temporary directory,
#                removed at the end)
#   TARGET       dispatch, frames, dotenv, commerce_paths, http_requests (default: all)
#   BUILD_DIR    build directory (default: build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=12
runs=0
keep=
targets=()
while (($#)); do
  case $1 in
    --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
    --runs) runs=${2:?--runs needs a number}; shift 2 ;;
    --keep) keep=${2:?--keep needs a directory}; shift 2 ;;
    -*) echo "usage: fuzz/run.sh [--seconds N | --runs N] [--keep DIR] [TARGET...]" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
((${#targets[@]})) || targets=(dispatch frames dotenv commerce_paths http_requests auth_forms)

build=${BUILD_DIR:-build-fuzz}
generator=()
[[ -f $build/CMakeCache.txt ]] || generator=(-G Ninja)
cmake "${generator[@]}" -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTRADELOOM_FUZZ=ON -DTRADELOOM_TESTS=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target "${targets[@]/#/fuzz_}" >/dev/null

if [[ -n $keep ]]; then
  work=$keep
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf -- "$work"' EXIT
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# One target's corpus run and fuzzing; its summary line goes to $work/$t.line, a failure's
# log to standard error.
run_target() {
  local t=$1 bin=$build/fuzz/fuzz_$1 corpus=fuzz/corpus/$1 line executed bound=() told
  mkdir -p "$work/$t" "$work/crashes"
  local dict=()
  [[ -f fuzz/$t.dict ]] && dict=(-dict="fuzz/$t.dict")
  # Every seed once: files given by name are run, not fuzzed.
  local seeds
  mapfile -t seeds < <(find "$corpus" -type f | sort)
  if ! "$bin" "${seeds[@]}" >"$work/$t.corpus.log" 2>&1; then
    tail -n 40 "$work/$t.corpus.log" >&2
    echo "fuzz $t: a corpus input fails" >&2
    return 1
  fi
  line="fuzz $t: ${#seeds[@]} corpus inputs pass"
  if ((runs > 0)); then
    bound=(-runs="$runs") told="fuzzed"
  elif ((seconds > 0)); then
    bound=(-max_total_time="$seconds") told="fuzzed ${seconds}s,"
  fi
  if ((${#bound[@]})); then
    if "$bin" "${dict[@]}" "${bound[@]}" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
        -print_final_stats=1 -artifact_prefix="$work/crashes/$t-" "$work/$t" "$corpus" >"$work/$t.fuzz.log" 2>&1; then
      executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.fuzz.log")
      line+="; $told ${executed:-?} executions, no failure"
    else
      tail -n 60 "$work/$t.fuzz.log" >&2
      echo "fuzz $t: failure found; the input is in $work/crashes (kept)" >&2
      touch "$work/keep"
      return 1
    fi
  fi
  echo "$line" >"$work/$t.line"
}

# The targets run side by side, as many at a time as there are build jobs; their lines are
# printed in the order of the targets. A target that wrote no line failed.
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= ${JOBS:-2})); do wait -n || true; done
  run_target "$t" &
done
wait
[[ -f $work/keep ]] && trap - EXIT
status=0
for t in "${targets[@]}"; do
  if [[ -f $work/$t.line ]]; then cat "$work/$t.line"; else status=1; fi
done
exit "$status"
