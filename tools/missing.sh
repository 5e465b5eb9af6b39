#!/bin/sh
# Stands in for a check whose tool is not installed: the check is skipped
# (status 77, which CTest reports as a skip), saying which tool is missing
# and which Debian package brings it. Where the environment variable CI is
# true (true, 1, yes or on, as configuring reads it), the check fails
# instead: CI installs every tool, so a missing one is a fault of the run.
# Usage: missing.sh CHECK TOOL PACKAGE [TOOL PACKAGE ...]
set -u
check=$1
shift
what=
while [ $# -ge 2 ]; do
  what="$what${what:+, }$1 (Debian package $2)"
  shift 2
done
case $(printf '%s' "${CI-}" | tr '[:upper:]' '[:lower:]') in
1 | true | yes | on)
  echo "$check: not found: $what; CI is true, so a missing tool fails" >&2
  exit 1
  ;;
esac
echo "$check: skipped, not found: $what"
exit 77
