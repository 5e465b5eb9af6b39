#!/bin/sh
# Builds the launcher's sources against headers as an older C library has
# them: FIXTURES comes first on the include path, and its sys/pidfd.h is an
# #error. Checks first that the stand-in bites, then that the sources build
# and link without it into a launcher that runs.
# Usage: check-old-headers.sh CXX SOURCE_DIR FIXTURES [EMULATOR]
#   EMULATOR  the command that runs a program built for another machine
set -u
cxx=$1 src=$2 fixtures=$3 emulator=${4:-}
out=$(mktemp -d) || exit 1
trap 'rm -rf "$out"' EXIT

printf '#include <sys/pidfd.h>\n' >"$out/uses.cc"
if "$cxx" -std=c++20 -I "$fixtures" -fsyntax-only "$out/uses.cc" \
    >"$out/log" 2>&1; then
  echo "$fixtures/sys/pidfd.h does not stop a build that includes it" >&2
  exit 1
fi
grep -q 'sys/pidfd.h included' "$out/log" || { cat "$out/log" >&2; exit 1; }

if ! "$cxx" -std=c++20 -O2 -Wall -Wextra -I "$fixtures" -o "$out/launcher" \
    "$src"/*.cc >"$out/log" 2>&1; then
  cat "$out/log" >&2
  echo "the sources do not build without sys/pidfd.h" >&2
  exit 1
fi
# Unquoted: the emulator's command, split into its words (none natively).
$emulator "$out/launcher" >/dev/null 2>&1
code=$?
[ "$code" = 1 ] || { echo "the launcher built so ends with $code without a command" >&2; exit 1; }
echo "built and ran without sys/pidfd.h: $(echo "$src"/*.cc)"
