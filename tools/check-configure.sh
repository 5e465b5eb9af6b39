#!/bin/sh
# Configures the project afresh as a user or a CI service would and checks
# what configuring decided: -Werror only when CI holds a true value; no
# static check unless asked; and, without GoogleTest, only the test that
# says so fails. With "lint", asked for the static checks and without
# GoogleTest, clang-tidy lints what it has compile commands for.
# Usage: check-configure.sh CMAKE SOURCE_DIR CXX [lint]
set -u
cmake=$1 source=$2 cxx=$3 mode=${4-}
# shellcheck source=tools/prologue.sh # $out, fail and $status
. "${0%/*}/prologue.sh"

# Configures into $out/$1 with CI set to $2 (or unset), without GoogleTest,
# and with the options that follow.
configure() {
  dir=$out/$1 ci=$2
  shift 2
  if [ "$ci" = unset ]; then
    set -- env -u CI "$cmake" "$@"
  else
    set -- env "CI=$ci" "$cmake" "$@"
  fi
  "$@" -S "$source" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$dir.log" 2>&1 ||
    { cat "$dir.log" >&2; fail "configuring failed"; return 1; }
}

if [ "$mode" = lint ]; then
  configure lint unset -DLAUNCHER_LINT=ON || exit $status
  if ! ctest --test-dir "$out/lint" -R '^static\.clang_tidy$' \
      --output-on-failure >"$out/tidy.log" 2>&1; then
    cat "$out/tidy.log" >&2
    fail "without GoogleTest, static.clang_tidy fails"
  fi
  exit $status
fi

n=0
for ci in unset false 0 '' true 1 Yes; do
  n=$((n + 1))
  configure "ci$n" "$ci" || continue
  case $ci in
  true | 1 | Yes) want=yes ;;
  *) want=no ;;
  esac
  got=no
  grep -q -- '-Werror' "$out/ci$n/compile_commands.json" && got=yes
  echo "CI=${ci:-(empty)}: -Werror $got"
  [ "$got" = "$want" ] || fail "CI=$ci: -Werror $got, expected $want"
done

# ci1 was configured as a packager would: without CI, without GoogleTest,
# without asking for the static checks.
if ! lint=$(ctest --test-dir "$out/ci1" -N -L static 2>&1) ||
  ! printf '%s\n' "$lint" | grep -q '^Total Tests: 0$'; then
  printf '%s\n' "$lint" >&2
  fail "static checks are declared unasked"
fi
if ctest --test-dir "$out/ci1" -R '^e2e\.needs_googletest$' --output-on-failure \
    >"$out/e2e.log" 2>&1 || ! grep -q 'install libgtest-dev' "$out/e2e.log"; then
  cat "$out/e2e.log" >&2
  fail "without GoogleTest, e2e.needs_googletest does not fail saying so"
fi
exit $status
