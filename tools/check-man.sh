#!/bin/sh
# Renders the manual page as man(1) does and fails on any groff warning, on a
# missing section, and on a version other than the project's.
# Usage: check-man.sh GROFF PAGE VERSION
set -u
groff=$1 page=$2 version=$3
[ -x "$groff" ] || exec sh "${0%/*}/missing.sh" "$0" groff groff-base

# groff exits 0 after most warnings, so its messages are the verdict.
if ! warnings=$("$groff" -man -Tutf8 -ww -z "$page" 2>&1) || [ -n "$warnings" ]; then
  printf '%s\n' "$warnings" >&2
  echo "groff -ww reports the above on $page" >&2
  exit 1
fi

text=$("$groff" -man -Tutf8 -P-cbou "$page" 2>/dev/null)
status=0
for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' SIGNALS ENVIRONMENT \
               EXAMPLES CAVEATS; do
  if ! printf '%s\n' "$text" | grep -qx "$section"; then
    echo "section $section missing from $page" >&2
    status=1
  fi
done
if ! printf '%s\n' "$text" | tail -n 1 | grep -q "^launcher $version "; then
  echo "footer of $page does not name launcher $version:" >&2
  printf '%s\n' "$text" | tail -n 1 >&2
  status=1
fi
exit $status
