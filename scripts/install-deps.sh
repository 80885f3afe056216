#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: packages already there are left as they are.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential cmake ninja-build pkg-config lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libpcre2-dev zlib1g-dev libxml2-dev libtinyxml-dev
  libcurl4-openssl-dev curl libxml2-utils
  libxmlsec1-dev xmlsec1
  python3 python3-dev python3-reportlab poppler-utils
  dumpasn1 python3-pyasn1
  libmariadb-dev mariadb-server mariadb-client
  unixodbc unixodbc-dev odbc-mariadb
  dovecot-pop3d python3-aiosmtpd
  libldap-dev slapd ldap-utils
  socat tshark pcscd libpcsclite-dev vsmartcard-vpcd python3-virtualsmartcard
  softhsm2 opensc tinyproxy python3-lxml python3-xmlsec python3-cryptography
  vsftpd openssh-server libssh2-1-dev strace iproute2
  nodejs
  default-jdk-headless
  tzdata
  php8.2-dev php8.2-cli qtbase5-dev xvfb imagemagick
  libtiff-tools netpbm console-data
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
for s in mariadb dovecot slapd tinyproxy; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$s" 2>/dev/null; then
    systemctl stop "$s" || true
  fi
done
# The independent AS2 peer of the tests: the npm libas2 package, installed
# in the tests' own folder (git-ignored), at the locked version.
# Node may come from elsewhere with its own npm: the Debian packages only
# when the commands are missing.
for c in node:nodejs npm:npm; do
  command -v "${c%%:*}" >/dev/null 2>&1 ||
    apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${c##*:}"
done
repo="$(cd "$(dirname "$0")/.." && pwd)"
if [ ! -d "$repo/tests/support/as2peer/node_modules/libas2" ]; then
  npm ci --prefix "$repo/tests/support/as2peer" --no-audit --no-fund
fi
# The independent EDIFACT parser of the tests and benchmarks (npm package
# "edifact", run by Node), in a folder of the source tree that git ignores.
if [[ ! -f "$repo/.npm-local/node_modules/edifact/package.json" ]]; then
  npm install --prefix "$repo/.npm-local" --no-audit --no-fund edifact@1.2.12
fi
# The independent EBICS client that checks the test EBICS bank (npm
# "ebics-client", H004), in the same git-ignored folder.
if [[ ! -f "$repo/.npm-local/node_modules/ebics-client/package.json" ]]; then
  npm install --prefix "$repo/.npm-local" --no-audit --no-fund ebics-client@5.0.0
fi
