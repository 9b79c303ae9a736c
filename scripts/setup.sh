#!/usr/bin/env bash
# Installs what building, testing and the demo need, from Debian's packages. Safe to run again.
#   scripts/setup.sh                         what the build and the demo need
#   scripts/setup.sh --tests                 also what the test command needs: the fuzzing
#                                            toolchain, faketime, systemd-analyze, prometheus-cpp,
#                                            nginx and openssl, and the test
#                                            clients: the MCP Inspector (tests/inspector), and the
#                                            TypeScript SDK and the conformance suite (tests/http),
#                                            from npm
#   scripts/setup.sh --tests --no-clients    the same without the test clients
#   scripts/setup.sh --clients               the test clients only (npm present)
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: scripts/setup.sh [--tests [--no-clients] | --clients]"
with_packages=true tests=false clients=false
case "$*" in
  "") ;;
  --tests) tests=true clients=true ;;
  "--tests --no-clients") tests=true ;;
  --clients) with_packages=false clients=true ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
packages=(
  build-essential cmake ninja-build lld pkg-config git python3
  libcurl4-openssl-dev      # HTTP/HTTPS client
  nlohmann-json3-dev        # JSON values
  libcpp-httplib-dev        # loopback HTTP servers in tests and the demo
  libboost-dev              # Boost.Beast and Boost.Asio: the server of the HTTP transport
  libpq-dev                 # PostgreSQL client
  libssl-dev                # SHA-256, HMAC and AES-GCM (libcrypto)
  libsqlite3-dev            # the sign-in state of the OAuth mode (SQLite)
  tzdata                    # America/Los_Angeles from the system time-zone database
  postgresql                # the private database server of the tests and the demo
  libgtest-dev libgmock-dev # tests
  libbenchmark-dev          # benchmarks
)
if $tests; then
  packages+=(
    faketime                  # whole binaries run at a chosen date (the call window in summer and winter)
    systemd                   # systemd-analyze: verify and security of the package's unit (tests/package)
    prometheus-cpp-dev        # prometheus-cpp's serializer: the reference the metrics' text is held against
    nginx openssl             # the README's TLS proxy block, run with a throwaway certificate (tests/http/nginx_test.py)
    clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev  # libFuzzer targets (fuzz/)
  )
  # The npm clients (tests/inspector, tests/http): Node.js and npm as the machine has them, else Debian's.
  command -v npm >/dev/null || packages+=(nodejs npm)
fi
missing=()
$with_packages || packages=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # The tests and the demo run their own private server; no default cluster is wanted.
  mkdir -p /etc/postgresql-common
  [[ -f /etc/postgresql-common/createcluster.conf ]] || echo 'create_main_cluster = false' >/etc/postgresql-common/createcluster.conf
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if $clients; then
  # The Inspector, and the SDK and conformance suite, at the versions of their lock files;
  # again only when a lock file changed.
  for dir in tests/inspector tests/http; do
    stamp=$dir/node_modules/.package-lock.json
    if [[ ! -f $stamp || $dir/package-lock.json -nt $stamp ]]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    fi
  done
fi
