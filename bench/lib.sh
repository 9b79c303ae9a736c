# What the benchmark scripts share: their scratch directory and its clean-up, the timing programs,
# the private PostgreSQL server's settings for a measured command, the count of the database
# sessions a command opens, and the voice provider stand-in.
# Sourced by bench/run.sh, sales.sh, scale.sh, soak.sh and stalls.sh; the caller sets $root, and
# bench_scratch sets $work (the temporary directory, holding the server in $work/pg for the helpers
# that use one server). start_provider sets $provider_pid, $provider_url and $vapi_key, and logs
# the stand-in's requests to $work/provider.log.

# Makes the scratch directory $work and sets the traps that clean it up on every way out: the
# caller's bench_cleanup_extra (when it defines one) runs, the provider stand-in and every
# PostgreSQL server in $work are stopped, and $work is removed. A second signal cannot cut the
# clean-up short.
bench_scratch() {
  work=$(mktemp -d)
  provider_pid=
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
}
bench_cleanup() {
  trap '' INT TERM HUP
  if declare -F bench_cleanup_extra >/dev/null; then
    bench_cleanup_extra >/dev/null 2>&1 || true
  fi
  stop_provider
  local server
  for server in "$work"/pg*/; do
    if [[ -f $server/.tl-pg ]]; then
      bash "$root/scripts/pg.sh" stop "${server%/}" >/dev/null 2>&1 || true
    fi
  done
  rm -rf -- "$work"
}

# Compiles the timing program bench/NAME.c into $work, its underscores made hyphens (pg_connect.c
# becomes $work/pg-connect), linked with the pkg-config packages named.
bench_cc() {
  local name=$1 flags=()
  shift
  if (($#)); then
    read -ra flags < <(pkg-config --cflags --libs "$@")
  fi
  cc -O2 -o "$work/${name//_/-}" "bench/$name.c" "${flags[@]}"
}

# Builds the measured programs, and the further targets named, in the Release build $BUILD_DIR
# (default build-bench), configuring it the first time; sets $build, $mcp and $tradeloom.
build_bench() {
  build=${BUILD_DIR:-build-bench}
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRADELOOM_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" -j2 --target tradeloom-mcp tradeloom "$@" >/dev/null
  mcp=$root/$build/tradeloom-mcp
  tradeloom=$root/$build/tradeloom
}

# Starts the provider stand-in with the demo's calls (demo/vapi_standin.py), for the demo rows.
start_demo_provider() {
  (cd "$root/demo" && python3 -c 'import json, sys; from vapi_standin import demo_calls; json.dump(demo_calls(), sys.stdout)') \
    >"$work/provider_calls.json"
  start_provider "$work/provider_calls.json"
}

# Starts the provider stand-in with its side of the 10 stale rows with a provider UUID of
# bench/calls_seed.sql and bench/scale_seed.sql: half of them ended with a transcript, half still
# ringing. Sets $provider_ids to their ids.
start_stale_provider() {
  python3 - "$work/provider_calls.json" <<'PY'
import json, sys
calls = {}
for i in range(1, 11):
    cid = f"b0a7c0de-0000-4000-8000-{i:012d}"
    detail = {"id": cid, "status": "ringing", "assistantId": "asst-bench", "phoneNumberId": "pn-bench"}
    if i % 2:
        detail.update(status="ended", startedAt="2026-01-05T17:00:00.000Z", endedAt="2026-01-05T17:03:10.000Z",
                      endedReason="customer-ended-call", transcript="AI: Hello, this is Tessa.\nUser: Not now, thanks.")
    calls[cid] = detail
with open(sys.argv[1], "w") as f:
    json.dump(calls, f)
PY
  local i
  provider_ids=()
  for i in $(seq 1 10); do provider_ids+=("b0a7c0de-0000-4000-8000-$(printf '%012d' "$i")"); done
  start_provider "$work/provider_calls.json"
}

# Starts demo/vapi_standin.py with the calls of FILE and waits until it reports its port.
start_provider() {
  local calls=$1 provider_line i
  # A key made up for this run; it reaches the stand-in and the measured programs through their
  # environment only and is never printed.
  vapi_key=vapi-bench-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  : >"$work/provider.log"
  VAPI_API_KEY=$vapi_key python3 "$root/demo/vapi_standin.py" --calls "$calls" --log "$work/provider.log" \
    >"$work/provider.out" &
  provider_pid=$!
  for ((i = 0; i < 200; i++)); do
    [[ $(head -n 1 "$work/provider.out") == "listening on 127.0.0.1:"* ]] && break
    kill -0 "$provider_pid" 2>/dev/null || { echo "bench: the provider stand-in did not start" >&2; exit 1; }
    sleep 0.05
  done
  provider_line=$(head -n 1 "$work/provider.out")
  [[ $provider_line == "listening on 127.0.0.1:"* ]] || { echo "bench: the provider stand-in did not report its port" >&2; exit 1; }
  provider_url="http://${provider_line#listening on }"
}

# Stops the stand-in, if it was started.
stop_provider() {
  if [[ -n ${provider_pid:-} ]]; then
    kill -TERM "$provider_pid" 2>/dev/null || true
    wait "$provider_pid" 2>/dev/null || true
  fi
}

# Runs a command with the database settings of the private server and the provider stand-in's URL
# and key in its environment (never in a command line), from the temporary directory, where no
# .env or .env.local can change them (or from $with_db_dir when the caller sets it).
with_db() {
  (
    set -a
    . "$work/pg/env"
    set +a
    unset TL_PG_OWNER_USER TL_PG_OWNER_PASSWORD
    export PGHOST=$DATABASE_HOST PGPORT=$DATABASE_PORT PGDATABASE=$DATABASE_NAME PGUSER=$DATABASE_USER \
      PGPASSWORD=$DATABASE_PASSWORD PGSSLMODE=$DATABASE_SSL_MODE
    export VAPI_BASE_URL=$provider_url VAPI_API_KEY=$vapi_key
    cd "${with_db_dir:-$work}"
    "$@"
  )
}
# The number of sessions ever established to the database, read as the owner role once every other
# session of the database has ended: a backend flushes its statistics before it leaves
# pg_stat_activity, so by then each ended session is counted. (The owner cannot see the type of
# other roles' backends, so autovacuum workers of the database are waited for too.) The reading
# is one session of its own, counted like any other; the calibration below takes it out. The server
# is the one in $sessions_dir (default $work/pg).
db_sessions() {
  (
    . "${sessions_dir:-$work/pg}/env"
    PGPASSWORD=$TL_PG_OWNER_PASSWORD PGCONNECT_TIMEOUT=10 psql -X -q -At -v ON_ERROR_STOP=1 \
      "host=$DATABASE_HOST port=$DATABASE_PORT dbname=$DATABASE_NAME user=$TL_PG_OWNER_USER sslmode=disable" <<'SQL'
DO $$
BEGIN
  FOR i IN 1..1000 LOOP
    PERFORM pg_stat_clear_snapshot();
    IF NOT EXISTS (SELECT 1 FROM pg_stat_activity
                   WHERE datname = current_database() AND pid <> pg_backend_pid()) THEN
      RETURN;
    END IF;
    PERFORM pg_sleep(0.01);
  END LOOP;
  RAISE EXCEPTION 'other sessions of the database did not end within 10 s';
END $$;
SELECT sessions FROM pg_stat_database WHERE datname = current_database();
SQL
  )
}
# Sessions established while the command runs, the reading's own taken out.
sessions_of() {
  local before after
  before=$(db_sessions) && "$@" >/dev/null && after=$(db_sessions) || return 1
  echo $((after - before - reading_sessions))
}

# Sets $reading_sessions: the growth of the session count between two readings with nothing
# between them, which must come out the same twice.
calibrate_sessions() {
  local first second third
  first=$(db_sessions) && second=$(db_sessions) && third=$(db_sessions) || { echo "bench: reading pg_stat_database failed" >&2; exit 1; }
  reading_sessions=$((second - first))
  if ((third - second != reading_sessions)); then
    echo "bench: a reading of pg_stat_database added $reading_sessions, then $((third - second)) sessions" >&2
    exit 1
  fi
}
