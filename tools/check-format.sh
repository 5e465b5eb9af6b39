#!/bin/sh
# Checks the sources against .clang-format (Google style), and rejects the
# two forms that clang-format 14 (Debian 12) and 19 (Debian 13) write
# differently, so that code formatted by either passes both:
#   struct sigaction x {};  14 keeps the space, 19 drops it: write "= {}"
#   T C::*name              19 writes "C::* name": name the type with using
# Usage: check-format.sh CLANG_FORMAT FILE...
set -u
clang_format=$1
shift
[ -x "$clang_format" ] ||
  exec sh "${0%/*}/missing.sh" "$0" clang-format clang-format
"$clang_format" --version
status=0
"$clang_format" --dry-run -Werror "$@" || status=1
if grep -nE 'struct [A-Za-z_][A-Za-z0-9_]* [A-Za-z_][A-Za-z0-9_]* ?\{\};' "$@"; then
  echo "the above: clang-format 14 and 19 disagree on 'struct T x {};', write 'struct T x = {};'" >&2
  status=1
fi
if grep -nE '::\* *[A-Za-z_]' "$@"; then
  echo "the above: clang-format 14 and 19 disagree on 'T C::*name', name the member pointer type with using" >&2
  status=1
fi
exit $status
