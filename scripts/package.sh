#!/usr/bin/env bash
# Builds the Debian package of pg_vardell from the normal build tree:
#   bash scripts/package.sh [output-dir]     (default: build/)
# prints the path of the .deb. The executable goes to /opt/pg_vardell with
# the example settings file; the systemd units go to /lib/systemd/system.
set -euo pipefail
umask 022
cd "$(dirname "$0")/.."
root=$(pwd)
out_dir=$(realpath -m "${1:-build}")

bash scripts/build.sh >/dev/null
version=$(sed -n 's/.*kAgentVersion = "\([0-9.]*\)".*/\1/p' src/agent/state.h)
arch=$(dpkg --print-architecture)
[ -n "$version" ] || { echo "package.sh: agent version not found" >&2; exit 1; }

stage=$(mktemp -d /tmp/vardell-package.XXXXXX)
trap 'rm -rf "$stage"' EXIT
pkg="$stage/pkg"
install -d -m 0755 "$pkg/DEBIAN" "$pkg/opt/pg_vardell" "$pkg/lib/systemd/system" \
  "$pkg/usr/share/doc/pg-vardell"
install -m 0755 build/pg_vardell "$pkg/opt/pg_vardell/pg_vardell"
strip --strip-unneeded "$pkg/opt/pg_vardell/pg_vardell"
install -m 0600 packaging/pg_vardell.conf.example "$pkg/opt/pg_vardell/pg_vardell.conf.example"
(cd packaging/systemd && find . -type f) | while read -r unit; do
  install -D -m 0644 "packaging/systemd/$unit" "$pkg/lib/systemd/system/$unit"
done
install -m 0644 README.md "$pkg/usr/share/doc/pg-vardell/README.md"
for script in postinst prerm postrm; do
  install -m 0755 "packaging/debian/$script" "$pkg/DEBIAN/$script"
done

source scripts/deb-finish.sh
deb="$out_dir/pg-vardell_${version}_${arch}.deb"
finish_deb "$stage" opt/pg_vardell/pg_vardell packaging/debian/control.in "$deb" package.sh
echo "$deb"
