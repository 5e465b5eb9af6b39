#!/bin/sh
# Debian's own checker on the package: once as configured, once with the
# maintainer a packager would give, which must reach the package and its
# changelog. Skipped (status 77) when lintian is not installed, unless CI
# is true.
# Usage: check-lintian.sh CPACK LINTIAN BUILD_DIR CONFIG
set -u
cpack=$1 lintian=$2 build=$3 config=$4
[ -x "$lintian" ] || exec sh "${0%/*}/missing.sh" "$0" lintian lintian
command -v dpkg-deb >/dev/null || exec sh "${0%/*}/missing.sh" "$0" dpkg-deb dpkg
out=$(mktemp -d) || exit 1
trap 'rm -rf "$out"' EXIT
given="Ana Packager <ana@packager.example.net>"

for kind in configured given; do
  set -- -D "CPACK_DEBIAN_PACKAGE_MAINTAINER=$given"
  [ $kind = configured ] && set --
  "$cpack" --config "$build/CPackConfig.cmake" -G DEB -C "$config" \
    -B "$out/$kind" "$@" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log" >&2; exit 1; }
done
set -- "$out"/configured/*.deb "$out"/given/*.deb
[ $# = 2 ] && [ -f "$1" ] && [ -f "$2" ] || { echo "cpack made no packages: $*" >&2; exit 1; }
status=0
maintainer=$(dpkg-deb --field "$2" Maintainer)
[ "$maintainer" = "$given" ] || { echo "given $given, packaged $maintainer" >&2; status=1; }
dpkg-deb --fsys-tarfile "$2" | tar -xO ./usr/share/doc/launcher/changelog.gz |
  gzip -dc | grep -qF " -- $given  " ||
  { echo "the changelog is not signed by the given $given" >&2; status=1; }

# Informational tags are shown, not counted: a clang++ build has nothing
# its compiler fortifies, which lintian notes as hardening-no-fortify-functions.
"$lintian" --fail-on error,warning --display-info "$@" 2>"$out/lintian.err"
code=$?
grep -v 'running with root privileges' "$out/lintian.err" >&2
[ $code = 0 ] || { echo "lintian reports the above (status $code)" >&2; status=1; }
[ $status = 0 ] && echo "lintian: no error or warning on $(basename "$1"), as configured and with a maintainer given"
exit $status
