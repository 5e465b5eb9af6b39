#!/bin/sh
# Builds the Debian package from the build tree into a scratch directory and
# checks its metadata and contents, as dpkg would install them: the program,
# its manual page (compressed), the copyright file made from LICENSE, and
# the changelog. A static build depends on nothing.
# Usage: check-package.sh CPACK DPKG_DEB READELF BUILD_DIR CONFIG VERSION
#                         MAINTAINER LINKING SOURCE_DIR
set -u
cpack=$1 dpkg_deb=$2 readelf=$3 build=$4 config=$5 version=$6
maintainer=$7 linking=$8 source=$9
[ -x "$cpack" ] || { echo "$cpack not found: install cmake" >&2; exit 1; }
[ -x "$dpkg_deb" ] || exec sh "${0%/*}/missing.sh" "$0" dpkg-deb dpkg
[ -x "$readelf" ] || exec sh "${0%/*}/missing.sh" "$0" readelf binutils
command -v dpkg-shlibdeps >/dev/null ||
  exec sh "${0%/*}/missing.sh" "$0" dpkg-shlibdeps dpkg-dev
# shellcheck source=tools/prologue.sh # $out, fail and $status
. "${0%/*}/prologue.sh"

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -C "$config" -B "$out" \
  >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log" >&2; exit 1; }
set -- "$out"/*.deb
[ $# = 1 ] && [ -f "$1" ] || { fail "cpack made no single .deb: $*"; exit 1; }
deb=$1
# The package is for the machine its binary is built for, whatever builds it.
"$dpkg_deb" --fsys-tarfile "$deb" | tar -xO ./usr/bin/launcher >"$out/binary" ||
  { fail "the package holds no ./usr/bin/launcher"; exit 1; }
machine=$("$readelf" -hW "$out/binary" | sed -n 's/^ *Machine: *//p')
case $machine in
  "Advanced Micro Devices X86-64") arch=amd64 ;;
  AArch64) arch=arm64 ;;
  *) fail "no Debian architecture known here for a binary built for $machine"
     exit 1 ;;
esac
[ "$(basename "$deb")" = "launcher_${version}_$arch.deb" ] ||
  fail "package file is named $(basename "$deb")"

"$dpkg_deb" --info "$deb"
field() { "$dpkg_deb" --field "$deb" "$1"; }
[ "$(field Package)" = launcher ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ "$(field Maintainer)" = "$maintainer" ] ||
  fail "Maintainer: $(field Maintainer), configured: $maintainer"
# Computed by dpkg-shlibdeps from the binary, so libc6 must be among them;
# a static binary needs no package at all.
if [ "$linking" = static ]; then
  [ -z "$(field Depends)" ] || fail "a static build has Depends: $(field Depends)"
else
  field Depends | grep -Eq '(^|, )libc6( |,|$)' ||
    fail "Depends does not name libc6: $(field Depends)"
fi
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

# Every directory as Debian's policy wants it, whatever the build's umask.
dirs=$("$dpkg_deb" --contents "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print $1, $6 }')
[ -z "$dirs" ] || fail "directories not drwxr-xr-x:
$dirs"
# Mode, then path, of everything that is not a directory.
contents=$("$dpkg_deb" --contents "$deb" | awk '$1 !~ /^d/ { print $1, $6 }')
expected="-rwxr-xr-x ./usr/bin/launcher
-rw-r--r-- ./usr/share/doc/launcher/changelog.gz
-rw-r--r-- ./usr/share/doc/launcher/copyright"
# The static PIE looks like a library without its prerequisites to lintian.
[ "$linking" = static ] && expected="$expected
-rw-r--r-- ./usr/share/lintian/overrides/launcher"
expected="$expected
-rw-r--r-- ./usr/share/man/man1/launcher.1.gz"
[ "$contents" = "$expected" ] || fail "package contents are:
$contents"

# Reproducible: every entry belongs to root and is stamped with the time of
# the last commit (SOURCE_DATE_EPOCH's default; the build takes a given one).
if [ -z "${SOURCE_DATE_EPOCH:-}" ] &&
    epoch=$(git -C "$source" log -1 --format=%ct 2>/dev/null); then
  stamp=$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
  odd=$("$dpkg_deb" --fsys-tarfile "$deb" |
    TZ=UTC tar -tv --numeric-owner --full-time -f - |
    awk -v stamp="$stamp" '$2 != "0/0" || $4 " " $5 != stamp')
  [ -z "$odd" ] ||
    fail "entries not owned by 0/0 or not stamped $stamp (the last commit):
$odd"
fi

"$dpkg_deb" --extract "$deb" "$out/root" || exit 1
doc=$out/root/usr/share/doc/launcher
gzip -dc "$out/root/usr/share/man/man1/launcher.1.gz" | cmp -s - "$source/launcher.1" ||
  fail "the packaged manual page is not launcher.1"
"$readelf" -SW "$out/root/usr/bin/launcher" | grep -F ' .comment ' &&
  fail "the packaged binary keeps its .comment section"

# The copyright file in Debian's machine-readable format: the header, one
# paragraph for all files, and the licence text of LICENSE as a field.
copyright=$(cat "$doc/copyright")
printf '%s\n' "$copyright" | head -n 1 | grep -qx \
  'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright has no machine-readable Format line"
for line in 'Files: *' 'Copyright: 2026 The launcher developers' 'License: Expat'; do
  printf '%s\n' "$copyright" | grep -qxF "$line" || fail "copyright has no line: $line"
done
# The terms follow the last License line, indented, " ." for an empty line.
printf '%s\n' "$copyright" |
  awk '/^License: / { n = NR } { line[NR] = $0 }
       END { for (i = n + 1; i <= NR; i++) print line[i] }' |
  sed 's/^ //; s/^\.$//' >"$out/terms"
sed -n '5,$p' "$source/LICENSE" | cmp -s - "$out/terms" ||
  fail "copyright does not carry the terms of LICENSE:
$copyright"

# Debian's changelog: an entry for this version, signed by the maintainer.
changelog=$(gzip -dc "$doc/changelog.gz") || fail "changelog.gz is no gzip file"
printf '%s\n' "$changelog" | head -n 1 | grep -q "^launcher ($version) " ||
  fail "changelog starts with no entry for $version:
$changelog"
printf '%s\n' "$changelog" | grep -m 1 '^ -- ' | grep -qF " -- $maintainer  " ||
  fail "changelog entry is not signed by $maintainer:
$changelog"
exit $status
