#!/usr/bin/env bash
# Installs what building, testing and the demo need, from Debian's packages. Safe to run again.
set -euo pipefail
packages=(
  build-essential cmake pkg-config git python3
  libcurl4-openssl-dev      # HTTP/HTTPS client
  nlohmann-json3-dev        # JSON values
  libcpp-httplib-dev        # loopback HTTP servers in tests and the demo
  libpq-dev                 # PostgreSQL client
  libssl-dev                # SHA-256 (libcrypto)
  libhowardhinnant-date-dev tzdata  # America/Los_Angeles from the system time-zone database
  postgresql                # the private database server of the tests and the demo
  libgtest-dev libgmock-dev # tests
  libbenchmark-dev          # benchmarks
)
missing=()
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
