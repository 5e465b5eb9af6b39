#!/bin/sh
# Checks that the binary runs on a C library as old as MAX: no symbol it
# imports is of a newer glibc version. A static build imports none at all.
# Usage: check-glibc.sh OBJDUMP BINARY LINKING MAX
set -u
objdump=$1 binary=$2 linking=$3 max=$4
[ -x "$objdump" ] || exec sh "${0%/*}/missing.sh" "$0" objdump binutils

table=$("$objdump" -T "$binary" 2>&1)
if [ "$linking" = static ]; then
  # A static PIE has no dynamic symbols; objdump says so, or lists none.
  versions=$(printf '%s\n' "$table" | grep -o 'GLIBC_[0-9.]*')
  if [ -n "$versions" ]; then
    echo "$binary: a static build imports glibc symbols:" >&2
    printf '%s\n' "$table" | grep 'GLIBC_' >&2
    exit 1
  fi
  echo "static: no glibc symbol imported"
  exit 0
fi
# Each import with its version, e.g. "GLIBC_2.34 __libc_start_main".
imports=$(printf '%s\n' "$table" |
  sed -n 's/.*\*UND\*.*(\(GLIBC_[0-9.]*\)) *\([^ ]*\)$/\1 \2/p' | sort -V)
if [ -z "$imports" ]; then
  echo "$binary: objdump -T shows no glibc import:" >&2
  printf '%s\n' "$table" >&2
  exit 1
fi
highest=$(printf '%s\n' "$imports" | tail -n 1 | cut -d' ' -f1)
echo "highest glibc version imported: $highest"
too_new=$(printf '%s\n' "$imports" | awk -v max="$max" '
  function newer(v, m,   a, b, i, n) {
    n = split(v, a, "."); split(m, b, ".")
    for (i = 1; i <= n || i in b; i++) {
      if (a[i] + 0 != b[i] + 0) return a[i] + 0 > b[i] + 0
    }
    return 0
  }
  newer(substr($1, 7), max)')
if [ -n "$too_new" ]; then
  echo "$binary: needs a glibc newer than $max for:" >&2
  printf '%s\n' "$too_new" >&2
  exit 1
fi
exit 0
