#!/usr/bin/env bash
# Measures the longest operator tool chains against their floors, on demand (never in CI):
# get_sales_followups (scripts, packet, readiness with health, calls status and CRM status),
# get_sales_briefing and get_operator_snapshot (the dashboard with its handoff, go/no-go,
# cleanup plan and CRM queue, and for the snapshot the cleanup plan and release risk again).
#
# A Release build in build-bench, the demo rows (db/demo_seed.sql) in a private PostgreSQL server
# (scripts/pg.sh), the voice provider stand-in (demo/vapi_standin.py) answering for the demo's
# calls, and a clean clone of this repository as the working directory (for the release risk of
# the snapshot, and so that no .env can change the settings). Then:
#   1. each command is checked once and its cost counted, not assumed: the database connections
#      it opens (the growth of pg_stat_database.sessions, three runs that must agree), the
#      provider round trips it makes (the stand-in's log) and, for the snapshot, the two child
#      processes of the release risk report (git rev-parse and scripts/release_risk_report.py);
#   2. in interleaved blocks: one connection alone (connect, SELECT 1, close; with a pause after
#      each, and back to back as a chain opens them), one connection taken apart (pg_phases.c:
#      authentication, session start, first query, close), one provider round trip alone, the
#      two child processes alone, the three commands as whole processes, and the three tools
#      inside one running server, calls 2 onward (tool_calls.py);
#   3. bench/sales_targets.py prints the figures beside their floors: connections x one
#      back-to-back connection + round trips x one round trip (+ the two child processes for
#      the snapshot), and the share of the connections in each.
# Figures are reported, never asserted: the exit code is non-zero only when a check or a run fails.
#
# usage: bench/sales.sh [--quick]
#   BUILD_DIR   Release build directory (default: build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

blocks=8
calls=4
case ${1:-} in
  --quick) blocks=2; calls=2 ;;
  "") ;;
  *) echo "usage: bench/sales.sh [--quick]" >&2; exit 2 ;;
esac

source bench/lib.sh
build_bench

bench_scratch
bench_cc spawn_time
bench_cc pg_connect libpq
bench_cc pg_phases libpq
bench_cc provider_rtt libcurl

bash scripts/pg.sh start "$work/pg" >/dev/null
bash scripts/pg.sh seed "$work/pg" db/demo_seed.sql >/dev/null
start_demo_provider
# The two stale rows with a provider UUID: the calls every cleanup plan reads back.
provider_ids=(3a7d9e2b-6c41-4b8a-9f05-e1d2c3b4a596 f0e1d2c3-b4a5-4968-8776-a5b4c3d2e1f0)
git clone -q "$root" "$work/repo"
with_db_dir=$work/repo

out=$root/bench/results/sales-$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"
status=0

# Each command must give the report of the demo rows, or it measures something else.
check() {
  local want=$1
  shift
  local got
  got=$(with_db "$@" --human) || { echo "bench: $* failed" >&2; exit 1; }
  if [[ ${got%%$'\n'*} != "$want"* ]]; then
    echo "bench: $* did not report the demo rows:" >&2
    printf '%s\n' "${got%%$'\n'*}" >&2
    exit 1
  fi
}
check "readiness=blocked packet_ready=true ready=5 live_calling_allowed=false send_enabled=false " \
  "$tradeloom" sales followups
check "sales_briefing go_no_go=no_go technical_go=false packet_ready=true ready=5 cleanup_candidates=2 " \
  "$tradeloom" sales briefing
check "operator_snapshot read_only=true go_no_go=no_go technical_go=false packet_ready=true cleanup_candidates=2 " \
  "$tradeloom" operator snapshot

calibrate_sessions
count() {
  local label=$1 children=$2
  shift 2
  local runs=() logged delta trips
  logged=$(wc -l <"$work/provider.log")
  for _ in 1 2 3; do
    delta=$(sessions_of with_db "$@") || { echo "bench: counting connections failed" >&2; exit 1; }
    runs+=("$delta")
  done
  trips=$((($(wc -l <"$work/provider.log") - logged) / 3))
  if [[ ${runs[0]} != "${runs[1]}" || ${runs[0]} != "${runs[2]}" ]]; then
    echo "bench: $label runs opened different numbers of connections: ${runs[*]}" >&2
    status=1
  fi
  if grep -qv ' 200$' "$work/provider.log"; then
    echo "bench: a provider request was not answered with 200" >&2
    exit 1
  fi
  printf '{"label":"%s cost","db_connections":%d,"db_connection_runs":[%s],"provider_round_trips":%d,"child_processes":%d}\n' \
    "$label" "${runs[0]}" "$(IFS=,; echo "${runs[*]}")" "$trips" "$children" >>"$out/sales.jsonl"
  echo "$label: ${runs[0]} database connections (runs: ${runs[*]}), $trips provider round trips, $children child processes"
}
count followups 0 "$tradeloom" sales followups
count briefing 0 "$tradeloom" sales briefing
count snapshot 2 "$tradeloom" operator snapshot

echo "timing: $blocks blocks"
for ((b = 1; b <= blocks; b++)); do
  with_db "$work/pg-connect" --runs 20 --gap-ms 20 >>"$out/sales.jsonl" || status=1
  with_db "$work/pg-connect" --runs 20 --label "pg connect back to back" >>"$out/sales.jsonl" || status=1
  with_db "$work/pg-phases" --runs 10 --gap-ms 20 >>"$out/sales.jsonl" || status=1
  with_db "$work/provider-rtt" --runs 20 --gap-ms 20 -- "${provider_ids[@]}" >>"$out/sales.jsonl" || status=1
  with_db "$work/spawn-time" --runs 3 --warmup 1 --gap-ms 20 \
    -- git-toplevel git rev-parse --show-toplevel \
    -- release-risk-script python3 scripts/release_risk_report.py --repo "$work/repo" --json \
    -- "process followups" "$tradeloom" sales followups \
    -- "process briefing" "$tradeloom" sales briefing \
    -- "process snapshot" "$tradeloom" operator snapshot >>"$out/sales.jsonl" || status=1
  with_db python3 "$root/bench/tool_calls.py" --server "$mcp" --calls "$calls" \
    get_sales_followups get_sales_briefing get_operator_snapshot >>"$out/sales.jsonl" || status=1
done
kill -TERM "$provider_pid" && wait "$provider_pid" || status=1
provider_pid=
echo

echo "== against the floors (runs kept in ${out#"$root"/})"
python3 bench/sales_targets.py "$out/sales.jsonl" || status=1
exit $status
