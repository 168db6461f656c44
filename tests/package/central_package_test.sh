#!/usr/bin/env bash
# Builds the central service's Debian package, checks its contents, installs
# it on this machine, runs the installed executable as the service's user,
# verifies the systemd service and its sandboxing, upgrades over itself with
# an edited settings file and published builds in place, then removes and
# purges it. Prints "ok N - ..." / "not ok N - ..." lines and ends non-zero on
# any failure. Needs root; skips when the package is already installed here.
set -uo pipefail
cd "$(dirname "$0")/../.."
conf_dir=/etc/pg_vardell_central
conf=$conf_dir/central.conf
state_dir=/var/lib/pg_vardell_central
exe=/usr/sbin/pg_vardell_central
unit=/lib/systemd/system/pg_vardell_central.service
example=packaging/central/central.conf.example

source tests/package/tap.sh

if [ "$(id -u)" -ne 0 ]; then echo "ok 0 - central package test skipped: needs root"; exit 0; fi
if dpkg-query -W -f='${Status}' pg-vardell-central 2>/dev/null | grep -q 'installed'; then
  echo "ok 0 - central package test skipped: pg-vardell-central is already installed on this machine"
  exit 0
fi

work=$(mktemp -d /tmp/vardell-central-package-test.XXXXXX)
cleanup() {
  dpkg -P pg-vardell-central >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

deb=$(bash scripts/package-central.sh "$work" | tail -1)
check "package builds" test -f "$deb"
[ -f "$deb" ] || { echo "central package test: 0 passed, 1 failed"; exit 1; }

# Contents and modes, as dpkg-deb lists them.
listing=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')
has_entry() { grep -qxF -- "$1" <<<"$listing"; }
check "executable 0755 root" has_entry "-rwxr-xr-x root/root ./usr/sbin/pg_vardell_central"
check "example settings 0600 root" \
  has_entry "-rw------- root/root ./usr/share/pg-vardell-central/central.conf.example"
check "service unit 0644 root" has_entry "-rw-r--r-- root/root ./lib/systemd/system/pg_vardell_central.service"
check "no settings file shipped" bash -c '! grep -q "central\.conf$" <<<"$0"' "$listing"
info=$(dpkg-deb -I "$deb")
check "control names the package" grep -qE '^ Package: pg-vardell-central$' <<<"$info"
check "control names the version" grep -qE '^ Version: [0-9]+\.[0-9]+\.[0-9]+$' <<<"$info"
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
check "depends on adduser" bash -c 'tr "," "\n" <<<"$0" | awk "{print \$1}" | grep -qxF adduser' "$depends"
# Every library the executable links comes from a package the control file names.
for lib in $(objdump -p build/pg_vardell_central | awk '$1 == "NEEDED" {print $2}'); do
  path=$(ldconfig -p | awk -v l="$lib" '$1 == l {print $NF; exit}')
  owner=$( (dpkg -S "$path" || dpkg -S "$(realpath "$path")") 2>/dev/null | head -1 | cut -d: -f1)
  check "depends on ${owner:-?} for $lib" \
    bash -c '[ -n "$0" ] && tr "," "\n" <<<"$1" | awk "{print \$1}" | grep -qxF -- "$0"' "$owner" "$depends"
done

# The example documents every key of the README's settings table of the
# service and fills in none.
readme_keys=$(sed -n '/^## The central service/,/^## /p' README.md |
  awk -F'|' '/^ *\| key \| meaning \| default \|/ {t = 1; next} t && !/^ *\|/ {t = 0} t && /^ *\| `/ {print $2}' |
  grep -o '`[a-z_0-9]*`' | tr -d '`')
check "README lists the service's settings keys" test -n "$readme_keys"
for key in $readme_keys; do
  check "example documents $key" grep -qE "^# $key =" "$example"
done
check "example sets no key" bash -c '! grep -vE "^(#.*)?$" "$0"' "$example"

# The service's sandbox.
for line in User=pgcentral NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
            StateDirectory=pg_vardell_central; do
  check "service sets $line" grep -qxF "$line" packaging/central/systemd/pg_vardell_central.service
done
check "service writes nowhere else" \
  bash -c '! grep -qE "^(ReadWritePaths|LogsDirectory|CacheDirectory|RuntimeDirectory)=" "$0"' \
  packaging/central/systemd/pg_vardell_central.service

# Install.
check "installs" quiet dpkg -i "$deb"
check "system user pgcentral" bash -c 'u=$(getent passwd pgcentral) && [ "$(cut -d: -f3 <<<"$u")" -lt 1000 ] && [ "$(cut -d: -f7 <<<"$u")" = /usr/sbin/nologin ]'
check "settings file created 0600 pgcentral from the example" \
  bash -c '[ "$(stat -c "%a %U %G" "$0")" = "600 pgcentral pgcentral" ] && cmp -s "$0" "$1"' "$conf" "$example"
check "systemd-analyze verify pg_vardell_central.service" \
  bash -c 'out=$(cd /lib/systemd/system && systemd-analyze verify --man=no pg_vardell_central.service 2>&1); [ -z "$out" ] || { echo "$out" >&2; false; }'
check "service installed disabled" \
  bash -c '[ "$(systemctl is-enabled pg_vardell_central.service 2>/dev/null)" = disabled ]'

# The installed executable, run as the service's user, reads its settings and
# names the first required key the example leaves unset.
run_out=$(runuser -u pgcentral -- "$exe" -config "$conf" serve </dev/null 2>&1)
run_status=$?
check "serve with the example settings ends with status 1" test "$run_status" -eq 1
check "serve names the missing key" test "$run_out" = "pg_vardell_central: settings: listen is not set"

# Upgrade over itself with an edited settings file and a published build.
echo "workers = 4" >> "$conf"
chmod 0600 "$conf"
install -d -o pgcentral -g pgcentral "$state_dir/release"
printf 'published by the package test\n' > "$state_dir/release/pg_vardell"
cp -p "$conf" "$work/before-central.conf"
check "upgrades over itself" quiet dpkg -i "$deb"
check "upgrade keeps the settings file" cmp -s "$conf" "$work/before-central.conf"
check "upgrade keeps the settings file 0600 pgcentral" \
  test "$(stat -c '%a %U' "$conf")" = "600 pgcentral"
check "upgrade keeps the published build" test -f "$state_dir/release/pg_vardell"

# Remove keeps the settings and the state; purge deletes them.
check "removes" quiet dpkg -r pg-vardell-central
check "remove deletes the executable and the unit" bash -c '[ ! -e "$0" ] && [ ! -e "$1" ]' "$exe" "$unit"
check "remove keeps settings and state" test -f "$conf" -a -f "$state_dir/release/pg_vardell"
check "purges" quiet dpkg -P pg-vardell-central
check "purge leaves no settings or state" bash -c '[ ! -e "$0" ] && [ ! -e "$1" ]' "$conf_dir" "$state_dir"
check "dpkg no longer knows the package" bash -c '! dpkg-query -W pg-vardell-central >/dev/null 2>&1'

echo "central package test: $((n - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
