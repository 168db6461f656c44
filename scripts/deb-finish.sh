# Sourced by the package scripts. finish_deb STAGE EXE CONTROL_IN DEB NAME:
# works out the runtime dependencies of the executable at STAGE/pkg/EXE (the
# Debian packages of the libraries it links), fills CONTROL_IN into
# STAGE/pkg/DEBIAN/control, lists the md5sums of every file outside DEBIAN
# and builds DEB. NAME names the calling script in error messages.
finish_deb() {
  local stage=$1 exe=$2 control_in=$3 deb=$4 name=$5
  local pkg="$stage/pkg" depends size
  mkdir -p "$stage/debian"
  echo "Source: pg_vardell" > "$stage/debian/control"
  depends=$(cd "$stage" && dpkg-shlibdeps -O "pkg/$exe" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
  [ -n "$depends" ] || { echo "$name: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
  size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" \
    -e "s/@SIZE@/$size/" "$control_in" > "$pkg/DEBIAN/control"
  (cd "$pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
    xargs -0 md5sum) > "$pkg/DEBIAN/md5sums"
  mkdir -p "$(dirname "$deb")"
  dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
}
