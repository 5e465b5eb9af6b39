#!/bin/sh
# Configures the project afresh as a user or a CI service would and checks
# what configuring decided: -Werror only when CI holds a true value, and,
# without GoogleTest, only the test that says so fails (the static checks
# lint what they have compile commands for).
# Usage: check-configure.sh CMAKE SOURCE_DIR CXX
set -u
cmake=$1 source=$2 cxx=$3
# shellcheck source=tools/prologue.sh # $out, fail and $status
. "${0%/*}/prologue.sh"

# Configures into $out/$1 with CI set to $2 (or unset), without GoogleTest.
configure() {
  dir=$out/$1
  if [ "$2" = unset ]; then
    set -- env -u CI
  else
    set -- env "CI=$2"
  fi
  "$@" "$cmake" -S "$source" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$dir.log" 2>&1 ||
    { cat "$dir.log" >&2; fail "configuring failed"; return 1; }
}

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

# ci1 was configured without CI and without GoogleTest.
if ! ctest --test-dir "$out/ci1" -R '^static\.clang_tidy$' --output-on-failure \
    >"$out/tidy.log" 2>&1; then
  cat "$out/tidy.log" >&2
  fail "without GoogleTest, static.clang_tidy fails"
fi
if ctest --test-dir "$out/ci1" -R '^e2e\.needs_googletest$' --output-on-failure \
    >"$out/e2e.log" 2>&1 || ! grep -q 'install libgtest-dev' "$out/e2e.log"; then
  cat "$out/e2e.log" >&2
  fail "without GoogleTest, e2e.needs_googletest does not fail saying so"
fi
exit $status
