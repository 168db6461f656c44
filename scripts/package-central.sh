#!/usr/bin/env bash
# Builds the Debian package of the central service from the normal build tree:
#   bash scripts/package-central.sh [output-dir]     (default: build/)
# prints the path of the .deb. The executable goes to /usr/sbin, the example
# settings file to /usr/share/pg-vardell-central, the systemd service to
# /lib/systemd/system.
set -euo pipefail
umask 022
cd "$(dirname "$0")/.."
out_dir=$(realpath -m "${1:-build}")

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target pg_vardell_central >/dev/null
version=$(sed -n 's/.*kAgentVersion = "\([0-9.]*\)".*/\1/p' src/agent/state.h)
arch=$(dpkg --print-architecture)
[ -n "$version" ] || { echo "package-central.sh: version not found" >&2; exit 1; }

stage=$(mktemp -d /tmp/vardell-central-package.XXXXXX)
trap 'rm -rf "$stage"' EXIT
pkg="$stage/pkg"
src=packaging/central
install -d -m 0755 "$pkg/DEBIAN" "$pkg/usr/sbin" "$pkg/lib/systemd/system" \
  "$pkg/usr/share/pg-vardell-central" "$pkg/usr/share/doc/pg-vardell-central"
install -m 0755 build/pg_vardell_central "$pkg/usr/sbin/pg_vardell_central"
strip --strip-unneeded "$pkg/usr/sbin/pg_vardell_central"
install -m 0600 "$src/central.conf.example" "$pkg/usr/share/pg-vardell-central/central.conf.example"
install -m 0644 "$src/systemd/pg_vardell_central.service" "$pkg/lib/systemd/system/pg_vardell_central.service"
install -m 0644 README.md "$pkg/usr/share/doc/pg-vardell-central/README.md"
for script in postinst prerm postrm; do
  install -m 0755 "$src/debian/$script" "$pkg/DEBIAN/$script"
done

source scripts/deb-finish.sh
deb="$out_dir/pg-vardell-central_${version}_${arch}.deb"
finish_deb "$stage" usr/sbin/pg_vardell_central "$src/debian/control.in" "$deb" package-central.sh
echo "$deb"
