#!/usr/bin/env bash
# Builds the Debian package, checks its contents, installs it on this machine,
# runs one local collection from /opt/pg_vardell, upgrades over itself with
# edited files in place, verifies every systemd unit, then removes and purges
# it. Prints "ok N - ..." / "not ok N - ..." lines and ends non-zero on any
# failure. Needs root; skips when pg_vardell is already installed here.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
dir=/opt/pg_vardell
units=(pg_vardell@.service pg_vardell-03m.timer pg_vardell-15m.timer pg_vardell-30m.timer
       pg_vardell-60m.timer)

source tests/package/tap.sh

if [ "$(id -u)" -ne 0 ]; then echo "ok 0 - package test skipped: needs root"; exit 0; fi
if dpkg-query -W -f='${Status}' pg-vardell 2>/dev/null | grep -q 'installed'; then
  echo "ok 0 - package test skipped: pg-vardell is already installed on this machine"
  exit 0
fi

work=$(mktemp -d /tmp/vardell-package-test.XXXXXX)
cleanup() {
  dpkg -P pg-vardell >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

deb=$(bash scripts/package.sh "$work" | tail -1)
check "package builds" test -f "$deb"
[ -f "$deb" ] || { echo "package test: 0 passed, 1 failed"; exit 1; }

# Contents and modes, as dpkg-deb lists them.
listing=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')
has_entry() { grep -qxF -- "$1" <<<"$listing"; }
check "executable 0755 root" has_entry "-rwxr-xr-x root/root ./opt/pg_vardell/pg_vardell"
check "example settings 0600 root" \
  has_entry "-rw------- root/root ./opt/pg_vardell/pg_vardell.conf.example"
for unit in "${units[@]}" pg_vardell@15m.service.d/timeout.conf pg_vardell@30m.service.d/timeout.conf \
            pg_vardell@60m.service.d/timeout.conf; do
  check "unit $unit 0644 root" has_entry "-rw-r--r-- root/root ./lib/systemd/system/$unit"
done
check "no settings, state, identity or metric configuration file shipped" \
  bash -c '! grep -qE "pg_vardell\.(conf|toml|id|onconfig)$" <<<"$0"' "$listing"
info=$(dpkg-deb -I "$deb")
check "control names the package and version" \
  grep -qE '^ Version: [0-9]+\.[0-9]+\.[0-9]+$' <<<"$info"
check "control names the package" grep -qE '^ Package: pg-vardell$' <<<"$info"
# Every library the executable links comes from a package the control file names.
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
for lib in $(objdump -p build/pg_vardell | awk '$1 == "NEEDED" {print $2}'); do
  path=$(ldconfig -p | awk -v l="$lib" '$1 == l {print $NF; exit}')
  owner=$( (dpkg -S "$path" || dpkg -S "$(realpath "$path")") 2>/dev/null | head -1 | cut -d: -f1)
  check "depends on ${owner:-?} for $lib" \
    bash -c '[ -n "$0" ] && tr "," "\n" <<<"$1" | awk "{print \$1}" | grep -qxF -- "$0"' "$owner" "$depends"
done

# The example settings file documents every key of the README's settings
# table and fills in only query_mode (session: same lines, less time and CPU).
example=packaging/pg_vardell.conf.example
readme_keys=$(sed -n '/^## Deployment settings/,/^## /p' README.md | awk -F'|' '/^\| `/ {print $2}' |
  grep -o '`[a-z_0-9]*`' | tr -d '`')
check "README lists settings keys" test -n "$readme_keys"
for key in $readme_keys; do
  check "example documents $key" grep -qE "^# $key =" "$example"
done
check "example sets only query_mode = session" \
  bash -c '[ "$(grep -vE "^(#.*)?$" "$0")" = "query_mode = session" ]' "$example"

# Install.
check "installs" quiet dpkg -i "$deb"
check "settings file created 0600 from the example" \
  bash -c '[ "$(stat -c %a "$0/pg_vardell.conf")" = 600 ] && cmp -s "$0/pg_vardell.conf" "$0/pg_vardell.conf.example"' "$dir"
for unit in "${units[@]}"; do
  case $unit in *@.service) instance=pg_vardell@03m.service ;; *) instance=$unit ;; esac
  check "systemd-analyze verify $unit" \
    bash -c 'out=$(cd /lib/systemd/system && systemd-analyze verify --man=no "$0" 2>&1); [ -z "$out" ] || { echo "$out" >&2; false; }' "$instance"
  if [[ $unit == *.timer ]]; then
    check "$unit installed disabled" bash -c '[ "$(systemctl is-enabled "$0" 2>/dev/null)" = disabled ]' "$unit"
  fi
done
for freq in 15m 30m 60m; do
  check "systemd-analyze verify pg_vardell@$freq.service with its drop-in" \
    bash -c 'out=$(cd /lib/systemd/system && systemd-analyze verify --man=no "$0" 2>&1); [ -z "$out" ] || { echo "$out" >&2; false; }' "pg_vardell@$freq.service"
done

# One local collection from the installation directory.
run_out=$(cd "$dir" && ./pg_vardell -local-only -freq 03m </dev/null 2>&1)
run_status=$?
check "local run from $dir ends with status 0" test "$run_status" -eq 0
check "local run prints the payload footer" grep -qE '^#F03M[0-9]{12}313249' <<<"$run_out"
check "local run created the metric configuration file" test -s "$dir/pg_vardell.onconfig"

# Upgrade over itself with an edited settings file and existing state files.
echo "backup_stanzas = main" >> "$dir/pg_vardell.conf"
for f in pg_vardell.toml pg_vardell.id pg_vardell.toml.lock; do
  [ -e "$dir/$f" ] || printf 'written by the package test\n' > "$dir/$f"
done
echo "# edited by the package test" >> "$dir/pg_vardell.onconfig"
for f in pg_vardell.conf pg_vardell.toml pg_vardell.id pg_vardell.onconfig; do
  cp -p "$dir/$f" "$work/before-$f"
done
check "upgrades over itself" quiet dpkg -i "$deb"
for f in pg_vardell.conf pg_vardell.toml pg_vardell.id pg_vardell.onconfig; do
  check "upgrade keeps $f" cmp -s "$dir/$f" "$work/before-$f"
done
check "upgrade keeps the settings file 0600" test "$(stat -c %a "$dir/pg_vardell.conf")" = 600

# Remove keeps what the operator and the agent wrote; purge deletes it.
check "removes" quiet dpkg -r pg-vardell
check "remove deletes the executable and units" \
  bash -c '[ ! -e "$0/pg_vardell" ] && [ ! -e /lib/systemd/system/pg_vardell@.service ] && [ ! -e /lib/systemd/system/pg_vardell-03m.timer ]' "$dir"
check "remove keeps settings and state" test -f "$dir/pg_vardell.conf" -a -f "$dir/pg_vardell.toml"
check "purges" quiet dpkg -P pg-vardell
check "purge leaves nothing in $dir" test ! -e "$dir"
check "dpkg no longer knows the package" bash -c '! dpkg-query -W pg-vardell >/dev/null 2>&1'

echo "package test: $((n - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
