#!/bin/sh
# Builds the launcher and its Debian package twice, as a packager would
# rebuild them elsewhere and later, and checks that both give the same
# bytes: once from the sources where they are, once from a copy at another
# depth (on another file system where /dev/shm serves), each in a build
# folder of its own, the first with umask 0022, the second with 0002 (what
# Debian 13 gives a user with a group of their own). The time stamps come from the last commit in both (the
# copy reads the history through GIT_DIR), or from the changelog where
# there is none.
# Usage: check-reproducible.sh CMAKE CPACK SOURCE_DIR CXX KIND
#   KIND  dynamic, static (-DLAUNCHER_STATIC=ON) or musl (-DLAUNCHER_LIBC=musl)
# A musl build where musl-dev or lld is missing is skipped (status 77),
# unless CI is true.
set -u
cmake=$1 cpack=$2 source=$3 cxx=$4 kind=$5
case $kind in
dynamic) options= ;;
static) options=-DLAUNCHER_STATIC=ON ;;
musl) options=-DLAUNCHER_LIBC=musl ;;
*) echo "unknown kind $kind" >&2; exit 2 ;;
esac
out=$(mktemp -d) || exit 1
far=$out
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  far=$(mktemp -d /dev/shm/launcher-reproducible-XXXXXX) || exit 1
fi
trap 'rm -rf "$out" "$far"' EXIT

if [ "$kind" = musl ]; then
  triplet=$(uname -m)-linux-musl
  if [ ! -f "/usr/lib/$triplet/rcrt1.o" ] || ! command -v ld.lld >/dev/null; then
    why="musl-dev or lld is not installed (Debian packages musl-dev and lld)"
    case $(printf '%s' "${CI:-}" | tr '[:upper:]' '[:lower:]') in
    1 | true | yes | on) echo "$why" >&2; exit 1 ;;
    esac
    echo "$why: skipped"
    exit 77
  fi
fi

# The copy: what git knows of the tree (tracked or not ignored), or, without
# git, everything but build folders.
copy=$far/deeper/still/launcher
mkdir -p "$copy" || exit 1
if git_dir=$(git -C "$source" rev-parse --absolute-git-dir 2>/dev/null); then
  (cd "$source" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 tar -cf - --no-recursion --ignore-failed-read) |
    tar -xf - -C "$copy" || exit 1
  GIT_DIR=$git_dir
  export GIT_DIR
else
  (cd "$source" && tar -cf - --exclude='./build*' .) | tar -xf - -C "$copy" ||
    exit 1
fi

# Builds from $1 in $2: the launcher and the rest, then the package.
build() {
  # shellcheck disable=SC2086 # options is one word or none
  "$cmake" -S "$1" -B "$2" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON $options >"$2.log" 2>&1 &&
    "$cmake" --build "$2" -j 2 >>"$2.log" 2>&1 &&
    (cd "$2" && "$cpack" -G DEB -B "$2/package") >>"$2.log" 2>&1 && return
  cat "$2.log" >&2
  echo "the build in $2 failed" >&2
  exit 1
}
first=$out/first
second=$copy/build
(umask 0022 && build "$source" "$first") || exit 1
(umask 0002 && build "$copy" "$second") || exit 1

status=0
deb=$(cd "$first/package" && ls -- *.deb) || exit 1
for file in launcher "package/$deb"; do
  if [ ! -f "$second/$file" ]; then
    echo "the second build made no $file" >&2
    exit 1
  fi
  sum=$(sha256sum "$first/$file" | cut -d' ' -f1)
  if cmp -s "$first/$file" "$second/$file"; then
    echo "$kind $file: the same bytes, sha256 $sum"
  else
    echo "$kind $file differs between $first and $second" >&2
    status=1
  fi
done
exit $status
