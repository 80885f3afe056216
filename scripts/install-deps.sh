#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: packages already there are left as they are.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libpcre2-dev zlib1g-dev libxml2-dev libtinyxml-dev
  libcurl4-openssl-dev curl libxml2-utils
  python3 python3-dev
  libmariadb-dev mariadb-server mariadb-client
  unixodbc unixodbc-dev odbc-mariadb
  dovecot-pop3d python3-aiosmtpd
  libldap-dev slapd ldap-utils
  socat
  nodejs
  tzdata
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get -o DPkg::Lock::Timeout=900 update -q
  apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi
# The packaged servers must not run on their own: tests start private ones.
for s in mariadb dovecot slapd; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$s" 2>/dev/null; then
    systemctl stop "$s" || true
  fi
done
# The independent EDIFACT parser of the tests and benchmarks (npm package
# "edifact", run by Node), in a folder of the source tree that git ignores.
racine="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ ! -f "$racine/.npm-local/node_modules/edifact/package.json" ]]; then
  if ! command -v npm >/dev/null 2>&1; then
    apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends npm
  fi
  npm install --prefix "$racine/.npm-local" --no-audit --no-fund edifact@1.2.12
fi
