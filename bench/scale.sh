#!/usr/bin/env bash
# How the call reports scale with the size of the operator database, on demand (never in CI).
#
# Starts two private PostgreSQL servers with scripts/pg.sh and seeds them by generate_series
# (bench/scale_seed.sql): a small one with --small calls (default 1,000) and a large one with
# --calls calls (default 1,000,000), about 3 events per call, 3% of the calls active (at least 50),
# half of those stale, and 100,000 CRM leads; both vacuumed and analysed. The newest 25 stale rows
# are the same at both sizes, so that every report does the same work apart from its queries (the
# provider stand-in, demo/vapi_standin.py, answers for the 10 of them with a provider UUID). Then,
# in --blocks blocks:
#   1. whole `tradeloom` processes (spawn_time.c), the two sizes interleaved: calls status,
#      unresolved, stale-evidence, reconcile-plan and cleanup-plan;
#   2. tools/call get_calls_cleanup_plan inside one running tradeloom-mcp server per size, the
#      two servers taking turns, calls 2 onward (mcp_call_time.c);
#   3. the parts of that call's floor, each alone: one PostgreSQL connection (pg_connect.c), one
#      provider round trip (provider_rtt.c), and the two exact counts of `calls status` on the
#      large database, on a connection kept open (pg_query.c).
# Before the blocks, each size's reports are checked (the rows the seed makes: 25 items, 15 cleanup
# candidates, 10 for manual review), and one cleanup-plan run's database connections (the growth
# of pg_stat_database.sessions) and provider round trips (the stand-in's log) are counted.
# Prints the tables (bench/scale_tables.py): for each report, its time beyond the `calls status`
# it runs at both sizes and the growth; the in-server call against its floor. Figures are
# reported, never asserted: the exit code is non-zero only when a check or a run fails.
#
# usage: bench/scale.sh [--calls N] [--small N] [--blocks B] [--runs K]
#   BUILD_DIR   Release build directory (default: build-bench)
# Seeding 1,000,000 calls takes about 3 minutes and 1.3 GB of disk (where scripts/pg.sh puts clusters).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

calls=1000000
small=1000
blocks=4
runs=5
usage() {
  echo "usage: bench/scale.sh [--calls N] [--small N] [--blocks B] [--runs K]" >&2
  exit 2
}
number() { [[ ${2:-} =~ ^[1-9][0-9]{0,8}$ ]] || { echo "bench/scale.sh: $1 needs a positive number" >&2; exit 2; }; }
while (($#)); do
  case $1 in
    --calls) number "$1" "${2:-}"; calls=$2; shift 2 ;;
    --small) number "$1" "${2:-}"; small=$2; shift 2 ;;
    --blocks) number "$1" "${2:-}"; blocks=$2; shift 2 ;;
    --runs) number "$1" "${2:-}"; runs=$2; shift 2 ;;
    *) usage ;;
  esac
done

source bench/lib.sh
build_bench

bench_scratch
bench_cc spawn_time
bench_cc mcp_call_time
bench_cc pg_connect libpq
bench_cc pg_query libpq
bench_cc provider_rtt libcurl

out=$root/bench/results/scale-$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"
results=$out/scale.jsonl

# Reads KEY from a server's env file (pg.sh writes KEY='value' lines; values hold no quote).
env_value() {
  sed -n "s/^$2='\(.*\)'\$/\1/p" "$1/env"
}
# Runs psql as the owner role of one server; the password travels in psql's environment only.
owner_psql() {
  local dir=$1
  shift
  PGPASSWORD=$(env_value "$dir" TL_PG_OWNER_PASSWORD) PGCONNECT_TIMEOUT=10 psql -X -q -At -v ON_ERROR_STOP=1 \
    "host=127.0.0.1 port=$(env_value "$dir" DATABASE_PORT) dbname=staplebox user=$(env_value "$dir" TL_PG_OWNER_USER) sslmode=disable" "$@"
}

# The counts over the active rows are index-only scans, as cheap as the index only where the
# visibility map marks the table's pages all-visible. A VACUUM cannot mark the pages of rows that a
# concurrent snapshot (an autovacuum ANALYZE started during the seeding) might still not see, and
# leaves a third of them to heap fetches at 1M calls: ten times the query's time, and a different
# figure from run to run. So the seeded tables are vacuumed again until every page is marked, as
# autovacuum leaves a table that has settled, and the benchmark stops if that does not happen.
all_visible() {
  local dir=$1 _
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    if [[ $(owner_psql "$dir" -c "SELECT bool_and(relallvisible = relpages) FROM pg_class
        WHERE relname IN ('sales_calls', 'sales_call_events')") == t ]]; then
      return 0
    fi
    sleep 1
    owner_psql "$dir" -c "VACUUM sales_calls" -c "VACUUM sales_call_events" >/dev/null
  done
  echo "bench/scale.sh: the call tables in $dir still have pages not marked all-visible" >&2
  return 1
}

declare -A port
for size in small large; do
  n=$small
  [[ $size == large ]] && n=$calls
  bash scripts/pg.sh start "$work/pg-$size" >/dev/null
  port[$size]=$(env_value "$work/pg-$size" DATABASE_PORT)
  start=$(date +%s)
  owner_psql "$work/pg-$size" -v calls="$n" -f bench/scale_seed.sql >/dev/null
  all_visible "$work/pg-$size"
  echo "seeded $n calls in $(($(date +%s) - start)) s: $(owner_psql "$work/pg-$size" -c \
    "SELECT pg_size_pretty(pg_database_size(current_database()))") on disk, every page of the two call tables all-visible"
done
# Both servers' reader passwords in one password file, so that the measured programs differ only
# in DATABASE_PORT, which is no secret and may stand in a command line.
(
  umask 077
  for size in small large; do
    printf '127.0.0.1:%s:staplebox:%s:%s\n' "${port[$size]}" "$(env_value "$work/pg-$size" DATABASE_USER)" \
      "$(env_value "$work/pg-$size" DATABASE_PASSWORD)"
  done >"$work/pgpass"
)

start_stale_provider

# Runs a command with the settings of both servers but no port (each measured command names its
# own), the password file, and the provider stand-in's URL and key, from the temporary directory,
# where no .env or .env.local can change them. DATABASE_PORT and the PG* variables of libpq point
# at the large server, for the helpers that measure it alone.
with_env() {
  (
    export DATABASE_HOST=127.0.0.1 DATABASE_NAME=staplebox DATABASE_USER=tl_reader DATABASE_SSL_MODE=disable
    export DATABASE_PORT=${port[large]} PGPASSFILE=$work/pgpass
    export PGHOST=127.0.0.1 PGPORT=${port[large]} PGDATABASE=staplebox PGUSER=tl_reader PGSSLMODE=disable
    export VAPI_BASE_URL=$provider_url VAPI_API_KEY=$vapi_key TRADELOOM_API_KEY=bench TRADELOOM_MCP_OPERATOR=1
    unset DATABASE_PASSWORD PGPASSWORD
    cd "$work"
    "$@"
  )
}

# Each size's reports must show the rows the seed made, or the figures measure something else.
for size in small large; do
  n=$small
  [[ $size == large ]] && n=$calls
  active=$((n * 3 / 100))
  ((n * 3 % 100 * 2 >= 100)) && active=$((active + 1))
  ((active < 50)) && active=50
  check() {
    local want=$1 got
    shift
    got=$(with_env env DATABASE_PORT="${port[$size]}" "$tradeloom" "$@" --human) || true
    if [[ $got != "$want"* ]]; then
      echo "bench: tradeloom $* on the $size database printed:" >&2
      printf '%s\n' "${got%%$'\n'*}" >&2
      echo "expected it to begin with: $want" >&2
      exit 1
    fi
  }
  check "readiness=ready ready=true canonical_db=true tables=true active_calls=$active cleanup_required=true" calls status
  check "readiness=ready ready=true unresolved=$active stale=$((active / 2)) returned=25 " calls unresolved
  check "readiness=ready ready=true total=25 provider_still_open=18 needs_provider_readback=0 " calls stale-evidence
  check "readiness=ready ready=true candidates=15 manual_review=10 " calls cleanup-plan
done

# The database connections of one cleanup-plan run on the large server (bench/lib.sh's
# db_sessions), and its provider round trips (the stand-in's log).
sessions_dir=$work/pg-large
calibrate_sessions
logged=$(wc -l <"$work/provider.log")
before=$(db_sessions)
with_env "$tradeloom" calls cleanup-plan >/dev/null
after=$(db_sessions)
connections=$((after - before - reading_sessions))
round_trips=$(($(wc -l <"$work/provider.log") - logged))
if tail -n "$round_trips" "$work/provider.log" | grep -qv ' 200$'; then
  echo "bench: a provider request of cleanup-plan was not answered with 200" >&2
  exit 1
fi
printf '{"label":"cleanup-plan chain","db_connections":%d,"provider_round_trips":%d,"calls":{"small":%d,"large":%d}}\n' \
  "$connections" "$round_trips" "$small" "$calls" >>"$results"
echo "one cleanup-plan run: $connections database connections, $round_trips provider round trips"

# The two exact counts of `calls status`, as src/ops/calls/status.cpp sends them.
counts_sql=(
  "SELECT COALESCE(jsonb_object_agg(c.status, c.n), '{}'::jsonb), COALESCE(SUM(c.n), 0)::bigint FROM (SELECT status, COUNT(*)::bigint AS n FROM sales_calls GROUP BY status) c"
  "SELECT COUNT(*)::bigint FROM sales_call_events"
)

reports=(status unresolved stale-evidence reconcile-plan cleanup-plan)
spawn_args=()
for report in "${reports[@]}"; do
  for size in small large; do
    spawn_args+=(-- "$report@$size" env DATABASE_PORT="${port[$size]}" "$tradeloom" calls "$report")
  done
done
for ((b = 1; b <= blocks; b++)); do
  echo "block $b of $blocks"
  with_env "$work/spawn-time" --runs "$runs" --warmup 1 --gap-ms 20 "${spawn_args[@]}" >>"$results"
  with_env "$work/mcp-call-time" --runs "$runs" --gap-ms 20 --tool get_calls_cleanup_plan \
    --expect '"cleanup_candidates":15' --server "$mcp" \
    -- "mcp-cleanup-plan@small" DATABASE_PORT="${port[small]}" \
    -- "mcp-cleanup-plan@large" DATABASE_PORT="${port[large]}" >>"$results"
  with_env "$work/pg-connect" --runs 20 --gap-ms 20 >>"$results"
  with_env "$work/provider-rtt" --runs 20 --gap-ms 20 -- "${provider_ids[@]}" >>"$results"
  with_env "$work/pg-query" --runs "$runs" --gap-ms 20 --label "status counts@large" -- "${counts_sql[@]}" >>"$results"
done
kill -TERM "$provider_pid" && wait "$provider_pid" || true
provider_pid=
echo

python3 bench/scale_tables.py "$results"
echo "(runs kept in ${out#"$root"/})"
