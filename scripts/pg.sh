#!/usr/bin/env bash
# A private, throwaway PostgreSQL server for the tests and the demo.
#
#   scripts/pg.sh start DIR           new cluster in DIR, database "staplebox" with db/schema.sql applied,
#                                     settings written to DIR/env (and TL_TEST_-prefixed to DIR/test.env)
#   scripts/pg.sh seed DIR FILE.sql   runs FILE.sql in "staplebox" as the owner role
#   scripts/pg.sh stop DIR            stops the server and removes DIR
#   scripts/pg.sh template DIR        a cluster made by initdb in DIR (new or empty), for TL_PG_TEMPLATE
#
# The server listens on 127.0.0.1 only, on a free port, with its socket inside the cluster directory.
# Two login roles get fresh random passwords on every start: tl_owner owns the database and its
# tables, tl_reader may only connect and read. Run as root, the server runs as the "postgres" system
# user; run as any other user, it runs as that user.
#
# DIR/env (mode 0600, KEY='value' lines) holds DATABASE_HOST, DATABASE_PORT, DATABASE_NAME,
# DATABASE_USER and DATABASE_PASSWORD of the reader, DATABASE_SSL_MODE, and TL_PG_OWNER_USER and
# TL_PG_OWNER_PASSWORD of the owner. DIR/test.env holds the same values named TL_TEST_DATABASE_* and
# TL_TEST_PG_OWNER_*, for test runs that must not hand DATABASE_* to every program they start.
#
# Environment: TL_PG_BIN overrides the directory of the PostgreSQL programs; TL_PG_SCRAM_ITERATIONS
# sets the iteration count of the password verifiers (default 4096; see new_password);
# TL_PG_TEMPLATE names a directory made by `pg.sh template`, which start copies instead of running
# initdb (the same cluster, in a tenth of the time; every server started from it still gets its
# own settings, port, roles and passwords).
set -euo pipefail

readonly DB_NAME=staplebox
readonly OWNER_ROLE=tl_owner
readonly READER_ROLE=tl_reader
readonly START_TIMEOUT=30
readonly MARKER=.tl-pg
root_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)

die() {
  echo "pg.sh: $*" >&2
  exit 1
}

usage() {
  echo "usage: pg.sh start DIR | pg.sh seed DIR FILE.sql | pg.sh stop DIR | pg.sh template DIR" >&2
  exit 2
}

find_bin() {
  if [[ -n ${TL_PG_BIN:-} ]]; then
    [[ -x $TL_PG_BIN/pg_ctl ]] || die "TL_PG_BIN=$TL_PG_BIN holds no pg_ctl"
    pg_bin=$TL_PG_BIN
    return
  fi
  local best
  best=$(printf '%s\n' /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  if [[ ! -x $best/initdb ]]; then
    best=$(dirname "$(command -v initdb 2>/dev/null || echo /nonexistent/initdb)")
  fi
  [[ -x $best/initdb && -x $best/pg_ctl ]] ||
    die "PostgreSQL server programs not found (install the postgresql package, or set TL_PG_BIN)"
  pg_bin=$best
}

# The server never runs as root: root hands it to the postgres system user.
setup_server_user() {
  if [[ $(id -u) -eq 0 ]]; then
    id -u postgres >/dev/null 2>&1 || die "the postgres system user is missing (install the postgresql package)"
    command -v runuser >/dev/null || die "runuser not found"
    server_user=postgres
  else
    server_user=$(id -un)
  fi
}

# Runs a command as the server user, from / so that the caller's working directory need not be
# readable by that user.
as_server() {
  if [[ $(id -u) -eq 0 ]]; then
    (cd / && runuser -u postgres -- "$@")
  else
    (cd / && "$@")
  fi
}

# Reads KEY from DIR/env (written by start; values are single-quoted and never contain a quote).
env_value() {
  local key=$1 line
  while IFS= read -r line; do
    if [[ $line == "$key="* ]]; then
      line=${line#"$key="}
      line=${line#\'}
      printf '%s' "${line%\'}"
      return 0
    fi
  done <"$dir/env"
  die "$key missing from $dir/env"
}

# A new cluster in directory $1 (made already, owned by the server user), initdb's output in file $2.
init_cluster() {
  as_server "$pg_bin/initdb" -D "$1" --encoding=UTF8 --locale=C --no-sync --no-instructions \
    --auth-local=peer --auth-host=scram-sha-256 >"$2" 2>&1 ||
    { cat "$2" >&2; die "initdb failed"; }
}

# The major version of the server programs.
server_major() {
  local version
  version=$("$pg_bin/pg_ctl" --version) || die "$pg_bin/pg_ctl --version failed"
  version=${version##* }
  printf '%s' "${version%%.*}"
}

# Copies the cluster of template directory $1 into the empty directory $2, ownership and modes
# kept. The template must have been made by `pg.sh template` for these server programs.
copy_template() {
  local template=$1 target=$2
  [[ -d $template && ! -L $template && -f $template/$MARKER && -f $template/PG_VERSION ]] ||
    die "TL_PG_TEMPLATE=$template was not made by pg.sh template"
  [[ $(<"$template/PG_VERSION") == "$(server_major)" ]] ||
    die "TL_PG_TEMPLATE=$template holds a cluster of PostgreSQL $(<"$template/PG_VERSION"), not $(server_major)"
  cp -a -- "$template/." "$target/" || die "copying the cluster of $template failed"
  rm -f -- "$target/$MARKER"
}

absolute_dir() {
  (cd "$1" && pwd -P)
}

# Prints a random password and its SCRAM-SHA-256 verifier on one line. Only the verifier is sent to
# the server, so the plain password never appears in SQL text, server logs or process arguments.
# The verifier's iteration count is TL_PG_SCRAM_ITERATIONS (default 4096, PostgreSQL's own). The
# test command lowers it: every connection repeats the iterations on the client side, and in the
# sanitizer build each iteration goes through the sanitizer's allocator, which made connecting most
# of the suite's time; a password of 144 random bits needs no key stretching against guessing.
new_password() {
  local iterations=${TL_PG_SCRAM_ITERATIONS:-4096}
  [[ $iterations =~ ^[1-9][0-9]{0,6}$ ]] || die "TL_PG_SCRAM_ITERATIONS must be a whole number from 1 to 9999999"
  python3 -c '
import base64, hashlib, hmac, os, sys
password = os.urandom(18).hex()
salt = os.urandom(16)
iterations = int(sys.argv[1])
salted = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations)
client_key = hmac.new(salted, b"Client Key", "sha256").digest()
stored_key = hashlib.sha256(client_key).digest()
server_key = hmac.new(salted, b"Server Key", "sha256").digest()
b64 = lambda b: base64.b64encode(b).decode()
print(password, f"SCRAM-SHA-256${iterations}:{b64(salt)}${b64(stored_key)}:{b64(server_key)}")
' "$iterations"
}

free_port() {
  python3 -c '
import socket
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1])
'
}

# Superuser statements over the private socket (peer authentication as the server user).
admin_sql() {
  local database=$1
  as_server "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$data" -p "$port" -d "$database" -f - >/dev/null
}

# Runs psql as a login role over TCP. The password travels in the environment of the psql process
# only, which other users cannot read.
role_psql() {
  local user=$1 password=$2
  shift 2
  PGPASSWORD=$password PGCONNECT_TIMEOUT=10 "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 \
    "host=127.0.0.1 port=$port dbname=$DB_NAME user=$user sslmode=disable" "$@"
}

stop_server() {
  local mode=$1
  [[ -n ${data:-} ]] || return 0
  if [[ -f $data/postmaster.pid ]]; then
    as_server "$pg_bin/pg_ctl" stop -D "$data" -m "$mode" -w -t "$START_TIMEOUT" >/dev/null 2>&1 ||
      as_server "$pg_bin/pg_ctl" stop -D "$data" -m immediate -w -t 10 >/dev/null 2>&1 || true
  fi
  kill_leftovers
}

# Last resort, for a server that never wrote its pid file or would not stop: kill, by process id,
# every process started with "-D <this cluster's directory>". One pass over /proc in one process:
# a program per process listed cost seconds of processor time on a busy machine.
kill_leftovers() {
  python3 - "$data" <<'PY' || true
import os, signal, sys
data = sys.argv[1].encode()
for pid in os.listdir("/proc"):
    if not pid.isdigit() or int(pid) == os.getpid():
        continue
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        continue
    if any(a == b"-D" and b == data for a, b in zip(args, args[1:])):
        try:
            os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass
PY
}

# Removes DIR and, when DIR/data is a link to a directory under /tmp, that directory too. With
# keep_dir=1 DIR itself stays (emptied).
remove_dir() {
  local keep_dir=${1:-0} target=
  if [[ -L $dir/data ]]; then
    target=$(readlink -f "$dir/data")
  fi
  if [[ -n $target && -d $target ]]; then
    rm -rf -- "$target"
  fi
  if ((keep_dir)); then
    find "$dir" -mindepth 1 -maxdepth 1 -exec rm -rf -- {} +
  else
    rm -rf -- "$dir"
  fi
}

cmd_start() {
  dir=$1
  created_dir=0
  if [[ -e $dir ]]; then
    [[ -d $dir && ! -L $dir ]] || die "$dir exists and is not a directory"
    [[ -z $(ls -A -- "$dir") ]] || die "$dir is not empty"
  else
    mkdir -p -- "$dir"
    created_dir=1
  fi
  dir=$(absolute_dir "$dir")
  chmod 0700 "$dir"
  : >"$dir/$MARKER"

  started=0
  trap 'start_failed' EXIT
  trap 'exit 1' INT TERM HUP

  find_bin
  setup_server_user
  command -v python3 >/dev/null || die "python3 not found"

  # The cluster lives in DIR/data. When the server user cannot reach DIR (for example DIR lies in a
  # private mktemp directory of root's) or the socket path would be too long, the cluster goes to a
  # private directory under /tmp instead and DIR/data is a symbolic link to it.
  data=$dir/data
  local unsuitable=0
  if ((${#data} > 80)) || [[ $data == *[\'\\]* ]]; then
    unsuitable=1
  fi
  if [[ $server_user != "$(id -un)" ]]; then
    chmod 0711 "$dir"
    mkdir "$data"
    chown "$server_user" "$data"
    chmod 0700 "$data"
    if ((unsuitable)) || ! as_server test -w "$data"; then
      rmdir "$data"
      data=$(mktemp -d /tmp/tl-pg.XXXXXXXX)
      ln -s "$data" "$dir/data"
      chown "$server_user" "$data"
      as_server test -w "$data" || die "the $server_user user cannot write $data"
    fi
  else
    if ((unsuitable)); then
      data=$(mktemp -d /tmp/tl-pg.XXXXXXXX)
      ln -s "$data" "$dir/data"
    else
      mkdir -m 0700 "$data"
    fi
  fi

  if [[ -n ${TL_PG_TEMPLATE:-} ]]; then
    copy_template "$TL_PG_TEMPLATE" "$data"
  else
    init_cluster "$data" "$dir/initdb.log"
  fi

  cat >>"$data/postgresql.conf" <<CONF

# Throwaway test server: loopback only, private socket, speed over durability.
listen_addresses = '127.0.0.1'
unix_socket_directories = '$data'
unix_socket_permissions = 0700
fsync = off
synchronous_commit = off
full_page_writes = off
wal_level = minimal
max_wal_senders = 0
shared_buffers = 32MB
max_connections = 100
timezone = 'UTC'
log_timezone = 'UTC'
password_encryption = 'scram-sha-256'
include_if_exists = 'port.conf'
CONF
  # Password logins from loopback only; the superuser has no password and logs in through the
  # private socket.
  cat >"$data/pg_hba.conf" <<HBA
local all $server_user peer
host  all all 127.0.0.1/32 scram-sha-256
HBA

  # Pick a free port; if another process takes it before the server binds it, try another.
  local attempt out log=$data/server.log
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    echo "port = $port" >"$data/port.conf"
    rm -f -- "$log"
    if out=$(as_server "$pg_bin/pg_ctl" start -D "$data" -l "$log" -w -t "$START_TIMEOUT" 2>&1); then
      break
    fi
    stop_server immediate
    if ((attempt == 5)) || ! grep -qs 'could not bind\|could not create any TCP/IP sockets' "$log"; then
      {
        printf '%s\n' "$out" | tail -n 5
        tail -n 20 "$log" 2>/dev/null || true
      } >&2
      die "the server did not start (waited up to ${START_TIMEOUT}s)"
    fi
  done

  local owner_password owner_verifier reader_password reader_verifier
  read -r owner_password owner_verifier < <(new_password)
  read -r reader_password reader_verifier < <(new_password)
  [[ -n $owner_verifier && -n $reader_verifier ]] || die "could not generate passwords"

  admin_sql postgres <<SQL
CREATE ROLE $OWNER_ROLE LOGIN PASSWORD '$owner_verifier';
CREATE ROLE $READER_ROLE LOGIN PASSWORD '$reader_verifier';
ALTER ROLE $READER_ROLE SET default_transaction_read_only = on;
CREATE DATABASE $DB_NAME OWNER $OWNER_ROLE;
SQL
  admin_sql "$DB_NAME" <<SQL
REVOKE ALL ON DATABASE $DB_NAME FROM PUBLIC;
GRANT CONNECT ON DATABASE $DB_NAME TO $READER_ROLE;
REVOKE CREATE ON SCHEMA public FROM PUBLIC;
GRANT USAGE ON SCHEMA public TO $READER_ROLE;
ALTER DEFAULT PRIVILEGES FOR ROLE $OWNER_ROLE IN SCHEMA public GRANT SELECT ON TABLES TO $READER_ROLE;
SQL

  role_psql "$OWNER_ROLE" "$owner_password" -f "$root_dir/db/schema.sql" >/dev/null ||
    die "applying db/schema.sql failed"
  role_psql "$OWNER_ROLE" "$owner_password" -c "GRANT SELECT ON ALL TABLES IN SCHEMA public TO $READER_ROLE" \
    >/dev/null || die "granting read access failed"
  role_psql "$READER_ROLE" "$reader_password" -c 'SELECT 1' >/dev/null ||
    die "the reader role cannot log in"

  (
    umask 077
    cat >"$dir/env" <<ENV
DATABASE_HOST='127.0.0.1'
DATABASE_PORT='$port'
DATABASE_NAME='$DB_NAME'
DATABASE_USER='$READER_ROLE'
DATABASE_PASSWORD='$reader_password'
DATABASE_SSL_MODE='disable'
TL_PG_OWNER_USER='$OWNER_ROLE'
TL_PG_OWNER_PASSWORD='$owner_password'
ENV
    sed "s/^DATABASE_/TL_TEST_DATABASE_/; s/^TL_PG_/TL_TEST_PG_/" "$dir/env" >"$dir/test.env"
  )
  started=1
  echo "pg.sh: postgres ready on 127.0.0.1:$port, database $DB_NAME; settings in $dir/env"
}

# On any failure of start: stop a server that did come up and remove what start created.
start_failed() {
  local rc=$?
  ((started)) && return 0
  stop_server immediate
  remove_dir $((!created_dir))
  exit $((rc == 0 ? 1 : rc))
}

load_existing() {
  dir=$1
  [[ -d $dir ]] || die "$dir does not exist"
  dir=$(absolute_dir "$dir")
  [[ -f $dir/$MARKER ]] || die "$dir was not made by pg.sh start"
  data=$(readlink -f "$dir/data")
}

cmd_seed() {
  load_existing "$1"
  local file=$2
  [[ -f $file && -r $file ]] || die "$file is not a readable file"
  find_bin
  port=$(env_value DATABASE_PORT)
  role_psql "$(env_value TL_PG_OWNER_USER)" "$(env_value TL_PG_OWNER_PASSWORD)" -f "$file" >/dev/null
}

# The template's directory must be new or empty, and reachable by the server user (for example
# under /tmp).
cmd_template() {
  dir=$1
  if [[ -e $dir ]]; then
    [[ -d $dir && ! -L $dir ]] || die "$dir exists and is not a directory"
    [[ -z $(ls -A -- "$dir") ]] || die "$dir is not empty"
  else
    mkdir -- "$dir"
  fi
  find_bin
  setup_server_user
  chmod 0700 "$dir"
  dir=$(absolute_dir "$dir")
  [[ $server_user == "$(id -un)" ]] || chown "$server_user" "$dir"
  local log
  log=$(mktemp)
  if ! (init_cluster "$dir" "$log"); then
    rm -f -- "$log"
    rm -rf -- "$dir"
    exit 1
  fi
  rm -f -- "$log"
  : >"$dir/$MARKER"
}

cmd_stop() {
  # Stopping what is already gone is not an error, so this can sit in an EXIT trap.
  [[ -e $1 ]] || return 0
  load_existing "$1"
  find_bin
  setup_server_user
  stop_server fast
  remove_dir
}

(($# >= 1)) || usage
case $1 in
  start) (($# == 2)) || usage; cmd_start "$2" ;;
  seed) (($# == 3)) || usage; cmd_seed "$2" "$3" ;;
  stop) (($# == 2)) || usage; cmd_stop "$2" ;;
  template) (($# == 2)) || usage; cmd_template "$2" ;;
  *) usage ;;
esac
