#!/bin/sh
# Installs the build into a fresh prefix and checks what a user gets there:
# the program and its manual page and nothing else, a program that runs, and
# one that loads no C++ runtime (LINKING dynamic) or nothing at all (static).
# Usage: check-install.sh CMAKE BUILD_DIR CONFIG MANPAGE LINKING [EMULATOR]
#   EMULATOR  the command that runs a program built for another machine
set -u
cmake=$1 build=$2 config=$3 page=$4 linking=$5 emulator=${6:-}
# shellcheck source=tools/prologue.sh # $out, fail and $status
. "${0%/*}/prologue.sh"
prefix=$out/prefix

"$cmake" --install "$build" --config "$config" --prefix "$prefix" || exit 1

files=$(cd "$prefix" && find . ! -type d | sort)
expected=$(printf '%s\n' ./bin/launcher ./share/man/man1/launcher.1)
[ "$files" = "$expected" ] ||
  fail "installed files are not bin/launcher and share/man/man1/launcher.1:
$files"
cmp -s "$page" "$prefix/share/man/man1/launcher.1" ||
  fail "installed manual page differs from $page"

launcher=$prefix/bin/launcher
[ -x "$launcher" ] || { fail "$launcher is not executable"; exit 1; }
# Unquoted: the emulator's command, split into its words (none natively).
said=$($emulator "$launcher" 2>"$out/err")
code=$?
err=$(cat "$out/err")
[ "$code" = 1 ] || fail "without a command: status $code, expected 1"
[ -z "$said" ] || fail "without a command: standard output is not empty: $said"
[ "$err" = "Uso: $launcher commando [argumentos ...]" ] ||
  fail "without a command: standard error is: $err"

# ldd runs the binary's own loader; check-binary.sh reads what a foreign
# one needs from its dynamic section instead.
[ -n "$emulator" ] && linking=foreign
case $linking in
foreign)
  echo "built for another machine: ldd not run"
  ;;
dynamic)
  libs=$(ldd "$launcher") || fail "ldd failed on $launcher"
  printf '%s\n' "$libs"
  printf '%s\n' "$libs" | grep -q 'libc\.so\.6' || fail "ldd shows no libc"
  printf '%s\n' "$libs" | grep -E 'lib(stdc\+\+|gcc_s)\.' &&
    fail "ldd shows the C++ runtime"
  ;;
static)
  # ldd says "statically linked" (or, older, "not a dynamic executable").
  libs=$(ldd "$launcher" 2>&1)
  printf '%s\n' "$libs"
  printf '%s\n' "$libs" | grep -Eq 'statically linked|not a dynamic executable' ||
    fail "ldd does not call the static build static"
  printf '%s\n' "$libs" | grep -F '=>' && fail "ldd shows libraries"
  ;;
*)
  echo "sanitized build: the sanitizer runtimes load libstdc++; ldd not checked"
  ;;
esac
exit $status
