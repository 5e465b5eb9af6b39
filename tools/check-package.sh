#!/bin/sh
# Builds the Debian package from the build tree into a scratch directory and
# checks its metadata and contents, as dpkg would install them.
# Usage: check-package.sh CPACK DPKG_DEB BUILD_DIR CONFIG VERSION
set -u
cpack=$1 dpkg_deb=$2 build=$3 config=$4 version=$5
for tool in "$cpack" "$dpkg_deb"; do
  if [ ! -x "$tool" ]; then
    echo "$tool not found: install cmake and dpkg" >&2
    exit 1
  fi
done
command -v dpkg-shlibdeps >/dev/null ||
  { echo "dpkg-shlibdeps not found: install dpkg-dev" >&2; exit 1; }
out=$(mktemp -d) || exit 1
trap 'rm -rf "$out"' EXIT
status=0
fail() {
  echo "$*" >&2
  status=1
}

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -C "$config" -B "$out" \
  >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log" >&2; exit 1; }
set -- "$out"/*.deb
[ $# = 1 ] && [ -f "$1" ] || { fail "cpack made no single .deb: $*"; exit 1; }
deb=$1
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "launcher_${version}_$arch.deb" ] ||
  fail "package file is named $(basename "$deb")"

"$dpkg_deb" --info "$deb"
field() { "$dpkg_deb" --field "$deb" "$1"; }
[ "$(field Package)" = launcher ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ "$(field Maintainer)" = "The launcher developers <launcher@localhost>" ] ||
  fail "Maintainer: $(field Maintainer)"
# Computed by dpkg-shlibdeps from the binary, so libc6 must be among them.
field Depends | grep -Eq '(^|, )libc6( |,|$)' ||
  fail "Depends does not name libc6: $(field Depends)"
description=$(field Description)
[ "$(printf '%s\n' "$description" | head -n 1)" = \
  "Start a command after a five-tick handshake between two processes" ] ||
  fail "Description summary: $(printf '%s\n' "$description" | head -n 1)"
printf '%s\n' "$description" | tail -n +2 | tr '\n' ' ' |
  grep -q ' sup! .* ya va!' ||
  fail "Description has no long part that names sup! and ya va!:
$description"
printf '%s\n' "$description" | awk 'length > 80 { exit 1 }' ||
  fail "Description has lines longer than 80 columns"

# Mode, then path, of everything that is not a directory.
contents=$("$dpkg_deb" --contents "$deb" | awk '$1 !~ /^d/ { print $1, $6 }')
expected="-rwxr-xr-x ./usr/bin/launcher
-rw-r--r-- ./usr/share/man/man1/launcher.1"
[ "$contents" = "$expected" ] || fail "package contents are:
$contents"
exit $status
