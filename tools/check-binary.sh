#!/bin/sh
# Checks what the product's compile and link flags promise of the binary: no
# C++ runtime loaded, position independent, full RELRO, stack protector, and
# fortified libc calls when FORTIFY is 1.
# Usage: check-binary.sh READELF BINARY FORTIFY
set -u
readelf=$1 binary=$2 fortify=$3
if [ ! -x "$readelf" ]; then
  echo "readelf not found: install binutils" >&2
  exit 1
fi
status=0
fail() {
  echo "$binary: $*" >&2
  status=1
}

dynamic=$("$readelf" -dW "$binary") || exit 1
needed=$(printf '%s\n' "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "NEEDED: $(echo $needed)"
printf '%s\n' "$needed" | grep -qx 'libc\.so\.6' || fail "does not link libc.so.6"
printf '%s\n' "$needed" | grep -E '^lib(stdc\+\+|gcc_s)\.' &&
  fail "loads the C++ runtime (-Wl,--as-needed missing?)"

"$readelf" -hW "$binary" | grep -Eq '^ *Type: +DYN ' ||
  fail "not a position-independent executable (ELF type is not DYN)"
printf '%s\n' "$dynamic" | grep -Eq '\(FLAGS_1\).* PIE' ||
  fail "no PIE in FLAGS_1"
printf '%s\n' "$dynamic" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).* NOW' ||
  fail "not bound now (-z now missing)"
"$readelf" -lW "$binary" | grep -q 'GNU_RELRO' ||
  fail "no GNU_RELRO segment (-z relro missing)"

# Functions with local arrays or address-taken locals (every sigaction and
# sigset_t here) get a canary under -fstack-protector-strong.
symbols=$("$readelf" --dyn-syms -W "$binary" | awk '$7 == "UND" { print $8 }')
printf '%s\n' "$symbols" | grep -q '^__stack_chk_fail@' ||
  fail "no __stack_chk_fail import (-fstack-protector-strong missing?)"
# At level 2 every fprintf becomes __fprintf_chk; the usage text is one.
if [ "$fortify" = 1 ]; then
  printf '%s\n' "$symbols" | grep -q '^__fprintf_chk@' ||
    fail "no __fprintf_chk import (-D_FORTIFY_SOURCE=2 missing?)"
fi
exit $status
