#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test pg_vardell.
# "install-deps.sh run" installs only what building and running the two
# programs need (no test, package or fuzzing tools).
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(
  # build
  build-essential cmake g++ pkg-config ccache
  libcurl4-openssl-dev libssl-dev libzstd-dev libxxhash-dev libqrencode-dev
  # zlib: the central service's gzip answers (the Prometheus exposition)
  zlib1g-dev
  nlohmann-json3-dev libfmt-dev
  # the central service: Boost.Beast/Asio (header-only) and libpq
  libboost-dev libpq-dev
  # its load generator's TLS client (scripts/bench-central.sh)
  libgnutls28-dev
  # runtime: PostgreSQL client/server and the shell tools the collectors read;
  # openssl makes the trial certificates
  postgresql-15 postgresql-client-15 postgresql-contrib
  procps sysstat numactl net-tools iproute2 hostname util-linux openssl ca-certificates
)
if [ "${1:-}" != run ]; then
  packages+=(
    git libgtest-dev googletest time lsof patroni python3-pysyncobj pgbackrest
    # test helpers
    python3 python3-cryptography python3-zstandard curl zstd locales zbar-tools
    # package and fuzzing: dpkg-deb/dpkg-shlibdeps, systemd-analyze, clang with libFuzzer
    dpkg-dev systemd clang-16 libclang-rt-16-dev
    # promtool checks the central service's Prometheus exposition
    prometheus
    # the alerts' receivers: a real Alertmanager and an SMTP server on loopback
    prometheus-alertmanager python3-aiosmtpd
    # the central service's pages tested in a headless browser, with the
    # accessibility engine axe-core from npm (below)
    chromium chromium-driver python3-selenium
  )
  # Debian's npm, unless the machine's Node.js brings its own (a packaged
  # Node.js from elsewhere conflicts with Debian's npm).
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh must run as root" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update </dev/null
  apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
fi

# axe-core, which the browser test runs on every page (npm's own registry;
# no Debian package holds it).
axe_dir=/opt/vardell-axe
if [ "${1:-}" != run ] && [ ! -f "$axe_dir/node_modules/axe-core/axe.min.js" ]; then
  npm install --prefix "$axe_dir" --no-audit --no-fund axe-core@4 </dev/null
fi

# A comma-decimal locale, to check that children are shielded from the
# operator's locale.
if [ "${1:-}" != run ] && ! locale -a 2>/dev/null | grep -qi '^pt_BR\.utf8$'; then
  localedef -i pt_BR -f UTF-8 pt_BR.UTF-8 || echo "install-deps.sh: pt_BR.UTF-8 not generated" >&2
fi
