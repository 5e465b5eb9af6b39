# Sourced, not run, by the checks that work in files of their own: $out, a
# scratch folder removed at exit, and fail, which says what is wrong and
# marks the check failed ($status) while it goes on to what else is wrong.
out=$(mktemp -d) || exit 1
trap 'rm -rf "$out"' EXIT
status=0
fail() {
  echo "$*" >&2
  status=1
}
