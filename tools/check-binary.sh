#!/bin/sh
# Checks what the product's compile and link flags promise of the binary:
# position independent, full RELRO, a stack protector, fortified libc calls
# wherever the compiler fortifies them, and, as linked: dynamic, with libc
# and no C++ runtime; or a static PIE that needs nothing at all.
# Usage: check-binary.sh READELF OBJDUMP FILE BINARY LINKING FORTIFY WITNESS
#                        OBJECT...
#   LINKING  dynamic, static or sanitized (dynamic, with the sanitizers)
#   FORTIFY  1 when the build asks for _FORTIFY_SOURCE
#   WITNESS  an object file compiled with the launcher's hardening flags
#   OBJECT   the launcher's own object files, linked into BINARY
set -u
readelf=$1 objdump=$2 file=$3 binary=$4 linking=$5 fortify=$6 witness=$7
shift 7
[ -x "$readelf" ] && [ -x "$objdump" ] ||
  exec sh "${0%/*}/missing.sh" "$0" readelf/objdump binutils
[ -x "$file" ] || exec sh "${0%/*}/missing.sh" "$0" file file
status=0
fail() {
  echo "$binary: $*" >&2
  status=1
}

kind=$("$file" -b "$binary") || exit 1
echo "file: $kind"
dynamic=$("$readelf" -dW "$binary") || exit 1
needed=$(printf '%s\n' "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
segments=$("$readelf" -lW "$binary") || exit 1
echo "NEEDED: $(echo $needed)"
if [ "$linking" = static ]; then
  printf '%s\n' "$kind" | grep -q 'static-pie linked' ||
    fail "file does not call it static-pie linked"
  [ -z "$needed" ] || fail "a static build needs libraries: $(echo $needed)"
  printf '%s\n' "$segments" | grep -q ' INTERP ' &&
    fail "a static build asks for a program interpreter"
else
  printf '%s\n' "$kind" | grep -q 'dynamically linked' ||
    fail "file does not call it dynamically linked"
  printf '%s\n' "$needed" | grep -qx 'libc\.so\.6' || fail "does not link libc.so.6"
  if [ "$linking" = dynamic ]; then
    printf '%s\n' "$needed" | grep -E '^lib(stdc\+\+|gcc_s)\.' &&
      fail "loads the C++ runtime (-Wl,--as-needed missing?)"
  fi
fi

"$readelf" -hW "$binary" | grep -Eq '^ *Type: +DYN ' ||
  fail "not a position-independent executable (ELF type is not DYN)"
printf '%s\n' "$dynamic" | grep -Eq '\(FLAGS_1\).* PIE' ||
  fail "no PIE in FLAGS_1"
printf '%s\n' "$dynamic" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).* NOW' ||
  fail "not bound now (-z now missing)"
printf '%s\n' "$segments" | grep -q 'GNU_RELRO' ||
  fail "no GNU_RELRO segment (-z relro missing)"

# What the binary takes from the C library: its imports, or, linked in
# statically, its defined functions (only what something calls is linked).
if [ "$linking" = static ]; then
  symbols=$("$readelf" -sW "$binary" |
    awk '$4 == "FUNC" && $7 != "UND" { sub(/@.*/, "", $8); print $8 }')
else
  symbols=$("$readelf" --dyn-syms -W "$binary" |
    awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
fi
has() { printf '%s\n' "$symbols" | grep -qx "$1"; }

# -fstack-protector-strong gives a canary to every function with a local
# array or an address-taken local (every sigaction and sigset_t here): some
# of the launcher's own functions, as its objects name them, must check one
# and fail through __stack_chk_fail. Which of them, and in which part (g++
# 14 checks main's in main.cold), is the compiler's choice. On x86-64 the
# canary is read at %fs:0x28; arm64's glibc keeps it in __stack_chk_guard,
# read through the GOT, unnamed, so there the symbol tells.
ours=$(for object in "$@"; do "$readelf" -sW "$object"; done |
  awk '$4 == "FUNC" && $7 != "UND" { print $8 }' | sort -u)
guards=$("$objdump" -d --no-show-raw-insn "$binary" | ours=$ours awk '
  BEGIN { n = split(ENVIRON["ours"], list, "\n"); for (i = 1; i <= n; i++) own[list[i]] = 1 }
  /^[0-9a-f]+ <.*>:$/ { name = substr($2, 2, length($2) - 3); f = name in own; next }
  f && /%fs:0x28/ { print "sets", name }
  f && /(call|bl).*<__stack_chk_fail(_local)?(@plt)?>/ { print "fails", name }' |
  sort -u)
echo "canaries in the launcher's functions:" $(printf '%s\n' "$guards" |
  awk '$1 == "fails" { print $2 }')
[ -n "$ours" ] || fail "its objects $* define no function"
printf '%s\n' "$guards" | grep -q '^fails ' ||
  fail "no function of its own checks a stack canary (-fstack-protector-strong missing?)"
case $("$readelf" -hW "$binary" | sed -n 's/^ *Machine: *//p') in
AArch64)
  [ "$linking" = static ] || has __stack_chk_guard ||
    fail "no __stack_chk_guard (-fstack-protector-strong missing?)"
  ;;
*)
  printf '%s\n' "$guards" | grep -q '^sets ' ||
    fail "no function of its own sets a stack canary (-fstack-protector-strong missing?)"
  ;;
esac
has __stack_chk_fail || fail "no __stack_chk_fail (-fstack-protector-strong missing?)"

# Fortification is the compiler's own: g++ checks fprintf and memcpy,
# clang++ only memcpy and its other builtins. The witness shows which, and
# the binary must use the checked variant of each that it calls.
if [ "$fortify" = 1 ]; then
  checked=$("$readelf" -sW "$witness" |
    awk '$7 == "UND" && $8 ~ /^__.*_chk$/ { print $8 }')
  echo "checked variants this compiler uses: $(echo $checked)"
  [ -n "$checked" ] ||
    fail "the witness $witness has no __*_chk import: the hardening flags fortify nothing"
  for chk in $checked; do
    plain=${chk#__}
    plain=${plain%_chk}
    # A static libc calls its own plain functions; only imports tell.
    if [ "$linking" != static ] && has "$plain"; then
      fail "imports $plain, not $chk, though the compiler fortifies it"
    fi
  done
  # The usage text is an fprintf: where fprintf is fortified, it is checked.
  if printf '%s\n' "$checked" | grep -qx __fprintf_chk; then
    has __fprintf_chk || fail "no __fprintf_chk (-D_FORTIFY_SOURCE=2 missing?)"
  fi
fi
exit $status
