#!/usr/bin/env bash
# Checks the model of the launcher's handshake, model/handshake.pml, with the
# SPIN model checker: the exhaustive search for every assertion, and every
# claim, each of which must come out as this script expects. A claim known to
# fail must fail, and in the way expected; a search cut short by its depth or
# memory limit fails the check. It also checks that every statement of src/
# that the model quotes is still there, and that every fault of
# model/faults.py still applies to the model.
#
# Usage: model/check.sh [--deep] [--faults] [--explain] [--work DIR] [--jobs N]
#   --deep     give the environment all its actions at once (two SIGINTs, a
#              SIGURG, a stop and a SIGKILL) rather than two kinds at a time:
#              larger, several minutes
#   --faults   instead, seed each fault of model/faults.py into the model in
#              turn and check that SPIN rejects it, with the property it
#              breaks and the length of the shortest counterexample
#   --explain  tell each counterexample step by step
#   --work     keep the verifiers, their output and the trails in DIR
#   --jobs     searches run side by side (default: the processors, up to 4)
# Needs spin, a C compiler (cc) and python3.
set -euo pipefail

model_dir=$(cd "$(dirname "$0")" && pwd)
model=$model_dir/handshake.pml
mode=claims
explain=0
budget=()
work=
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

while [ $# -gt 0 ]; do
  case $1 in
    --deep) budget=(-DENV_INT=2 -DENV_URG=1 -DENV_STOP=1 -DENV_KILL=1) ;;
    --faults) mode=faults ;;
    --explain) explain=1 ;;
    --work) work=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    *) echo "usage: $0 [--deep] [--faults] [--explain] [--work DIR] [--jobs N]" >&2; exit 2 ;;
  esac
  shift
done

for tool in spin cc python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "check.sh: $tool not found (Debian: spin, gcc, python3)" >&2
    exit 1
  fi
done
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
else
  mkdir -p "$work"
  rm -rf "$work/results" "$work/main" "$work/rescue" "$work/group" "$work/early" \
    "$work/death" "$work"/fault-*
fi
mkdir -p "$work/results"

# The depth bound is far above the model's deepest path (about 1,250
# steps); the memory bound (MB) turns a runaway search into a failure.
cc_flags=(-O2 -w -DMEMLIM=4096 -DNFAIR=6)
# The deep budget's largest claim search (28 M states and more) outgrows
# that: COLLAPSE stores the same states, exactly, in less, and the bound is
# twice as high.
if [ ${#budget[@]} -gt 0 ]; then cc_flags=(-O2 -w -DMEMLIM=8192 -DNFAIR=6 -DCOLLAPSE); fi
depth=20000

# build NAME KINDS FAULT SPIN_FLAGS...: KINDS holds "claims" for a verifier
# of the claims, "safety" for one of the assertions alone, "bfs" for the
# latter breadth first (the shortest counterexample); FAULT is "-" or the
# fault of model/faults.py to seed.
build() {
  local name=$1 kinds=$2 fault=$3
  shift 3
  local dir=$work/$name
  mkdir -p "$dir"
  if [ "$fault" = - ]; then
    cp "$model" "$dir/"
  elif ! python3 "$model_dir/faults.py" seed "$fault" "$model" "$dir/handshake.pml" \
      >"$dir/build.log" 2>&1; then
    return 1
  fi
  (
    cd "$dir"
    if [ $# -gt 0 ]; then printf '%s\n' "$@"; fi >spin.flags
    spin "$@" -a handshake.pml >build.log 2>&1 || exit 1
    case $kinds in *safety*) cc "${cc_flags[@]}" -DNOCLAIM -o pan.safety pan.c ;; esac
    case $kinds in *bfs*) cc "${cc_flags[@]}" -DNOCLAIM -DBFS -o pan.safety pan.c ;; esac
    case $kinds in *claims*) cc "${cc_flags[@]}" -o pan.claims pan.c ;; esac
  ) >>"$dir/build.log" 2>&1
}

# The property whose assertion failed at line LINE of MODEL: the inline
# that names it, on that line.
assertion_name() {
  local line=$1 model=$2
  sed -n "${line}s/^inline \([a-z_]*\)(.*/\1/p" "$model" | grep . ||
    echo "line $line"
}

# search NAME CLAIM DIR: runs the verifier of build NAME in DIR, a
# directory of its own since pan writes its trail where it runs, on CLAIM,
# or on the assertions for "-"; its output goes to DIR/pan.out, or, where
# the verifier was not built, the end of the build's log.
search() {
  local name=$1 claim=$2 dir=$3
  local pan=$work/$name/pan.claims
  [ "$claim" = - ] && pan=$work/$name/pan.safety
  mkdir -p "$dir"
  cp "$work/$name/handshake.pml" "$dir/"
  if [ ! -x "$pan" ]; then
    echo "not built:" >"$dir/pan.out"
    tail -n 20 "$work/$name/build.log" >>"$dir/pan.out"
  elif [ "$claim" = - ]; then
    (cd "$dir" && "$pan" -m"$depth" >pan.out 2>&1) || true
  else
    (cd "$dir" && "$pan" -m"$depth" -a -f -N "$claim" >pan.out 2>&1) || true
  fi
}

# outcome OUT: what the search whose output is OUT found: holds,
# fails-cycle or fails-assert; else that it was cut short or broken, or
# failed in no way known.
outcome() {
  local out=$1
  # A search that found nothing must have been whole; one that found a
  # counterexample stops there.
  if ! grep -q 'errors: [0-9]' "$out" ||
     grep -v 'errors: [0-9]' "$out" |
       grep -qi -e 'error' -e 'out of memory' -e 'MEMLIM' ||
     { grep -q 'errors: 0' "$out" && grep -q 'not completed' "$out"; } ||
     ! grep -q 'Full statespace search' "$out"; then
    echo "cut short or broken"
  elif grep -q 'errors: 0' "$out"; then
    echo holds
  elif grep -q 'acceptance cycle' "$out"; then
    echo fails-cycle
  elif grep -q 'assertion violated' "$out"; then
    echo fails-assert
  else
    echo "fails, unexpectedly"
  fi
}

# counterexample NAME DIR: tells the trail of the search in DIR step by
# step, into DIR/trail.txt, and prints the property whose assertion failed
# where an assertion of the model, rather than the claim, did.
counterexample() {
  local name=$1 dir=$2 flags=() line
  mapfile -t flags <"$work/$name/spin.flags"
  (cd "$dir" && spin "${flags[@]}" -t -p handshake.pml 2>&1 |
    python3 "$model_dir/explain.py" handshake.pml) >"$dir/trail.txt" || true
  line=$(sed -n 's/^ *spin: handshake.pml:\([0-9]*\), Error: assertion violated.*/\1/p' \
    "$dir/trail.txt" | head -n 1)
  if [ -n "$line" ]; then assertion_name "$line" "$dir/handshake.pml"; fi
}

# verdict RESULT BROKE CLAIM EXPECT: ok where a search of CLAIM that found
# RESULT, with BROKE the property it broke, came out as EXPECT says (see
# run); FAILED otherwise.
verdict() {
  local result=$1 broke=$2 claim=$3 expect=$4
  case $expect in
    holds) [ "$result" = holds ] ;;
    fault:*) [ "${result#fails-}" != "$result" ] && [ "$broke" = "${expect#fault:}" ] ;;
    *) [ "$result" = "$expect" ] && [ "$broke" = "$claim" ] ;;
  esac && echo ok || echo FAILED
}

# run SEQ BUILD CLAIM EXPECT: one search, and its line of the results, SEQ.
# CLAIM is "-" for the assertions; EXPECT is holds, or fails-assert /
# fails-cycle for a claim known to fail, or fault:NAME for a seeded fault
# that the property NAME must reject.
run() {
  local seq=$1 name=$2 claim=$3 expect=$4
  local label=$claim result depth_at deepest states secs what="" broke=$claim assertion
  [ "$claim" = - ] && label="assertions (exhaustive search)"
  local dir=$work/$name/${claim/#-/assertions}
  local out=$dir/pan.out
  local start
  start=$(date +%s.%N)
  search "$name" "$claim" "$dir"
  secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  states=$(awk '/states, stored/ { print $1; exit }' "$out")
  depth_at=$(sed -n 's/.*(at depth \([0-9]*\)).*/\1/p' "$out" | head -n 1)
  deepest=$(sed -n 's/.*depth reached \([0-9]*\),.*/\1/p' "$out" | head -n 1)
  result=$(outcome "$out")
  if [ "$result" != holds ] && [ -f "$dir/handshake.pml.trail" ]; then
    assertion=$(counterexample "$name" "$dir")
    if [ -n "$assertion" ]; then
      broke=$assertion
      what=" [$broke]"
    fi
    what="$what, counterexample of $(tail -n 1 "$dir/trail.txt" | sed 's/ steps//') steps (depth ${depth_at:-?})"
  fi
  printf '%-6s %-52s %-13s expected %-12s %10s states, depth %4s, %6ss%s\n' \
    "$(verdict "$result" "$broke" "$claim" "$expect")" \
    "$name: $label" "$result" "$expect" "${states:-?}" "${deepest:-?}" "$secs" "$what" \
    >"$work/results/$seq"
  if [ "$explain" = 1 ] && [ -f "$dir/trail.txt" ]; then
    sed 's/^/         /' "$dir/trail.txt" >>"$work/results/$seq"
  fi
}

# The statements of src/ that the model's steps quote must still be there:
# a change to the protocol changes the model with it. And every fault must
# still apply to the model, for --faults.
static_checks() {
  local verdict=FAILED what
  if what=$(python3 "$model_dir/quotes.py" "$model" "$model_dir"/../src/*.cc 2>&1); then
    verdict=ok
  fi
  printf '%-6s %-52s %s\n' "$verdict" "quotes: steps against src/" \
    "$(printf '%s' "$what" | tr '\n' ';' | sed 's/;$//; s/;/; /g')" >"$work/results/00"
  verdict=FAILED
  if what=$(python3 "$model_dir/faults.py" check "$model" 2>&1); then
    verdict=ok
  fi
  printf '%-6s %-52s %s\n' "$verdict" "faults: model/faults.py against the model" \
    "$(printf '%s' "$what" | tr '\n' ';' | sed 's/;$//; s/;/; /g')" >>"$work/results/00"
}

# At most $jobs at once.
spawn() {
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  "$@" &
}

begin=$(date +%s)
checks=()
if [ "$mode" = claims ]; then
  spawn build main safety+claims - "${budget[@]}"
  spawn build rescue claims - -DRESCUE "${budget[@]}"
  spawn build group claims - -DGROUP_INTERRUPTS_ONLY "${budget[@]}"
  spawn build death claims - -DDEATH_SIGNAL "${budget[@]}"
  spawn build early claims - -DTICKS=1 -DENV_INT=0 -DENV_URG=1 -DENV_STOP=0 -DENV_KILL=0
  wait
  # The longest first, so that the searches side by side end together.
  checks=(
    "rescue ends_default_start holds"
    "main heartbeat_goes_on holds"
    "main orphan_ends holds"
    "main orphan_killed_by_sigkill holds"
    "main command_status_passed_default_start holds"
    "main command_status_passed_unless_merged holds"
    "main - holds"
    "main command_status_passed_ignored_start fails-cycle"
    "main launches holds"
    "main no_start_after_cancel fails-assert"
    "main no_start_after_cancel_by_merge fails-assert"
    "main no_start_after_cancel_in_the_cancel fails-assert"
    "main no_start_after_cancel_by_overtaking fails-assert"
    "main cancel_never_kills_command fails-assert"
    "main notice_never_to_a_free_id fails-assert"
    "main orphan_sends_nothing fails-assert"
    "main killed_parent_starts_nothing fails-assert"
    "main command_dies_with_the_launcher fails-assert"
    "main first_beat_a_second_after_the_death holds"
    "main notice_finds_the_handler holds"
    "death command_dies_with_the_launcher holds"
    "early notice_finds_the_handler fails-assert"
    "group no_start_after_cancel holds"
    "group cancel_never_kills_command holds"
    "group command_status_passed_ignored_start fails-cycle"
    "rescue ends_default_start_one_interrupt fails-cycle"
    "rescue ends_ignored_start fails-cycle"
  )
else
  # Each fault, the search that must reject it (the assertions, breadth
  # first for the shortest counterexample, or a claim) and the property
  # that does.
  descriptions=()
  while IFS=$'\t' read -r fault search property flags src; do
    [ "$flags" = - ] && flags=
    # shellcheck disable=SC2086 # the flags are words
    if [ "$search" = - ]; then
      spawn build "fault-$fault" bfs "$fault" $flags
    else
      spawn build "fault-$fault" claims "$fault" $flags
    fi
    checks+=("fault-$fault $search fault:$property")
    descriptions+=("$src")
  done < <(python3 "$model_dir/faults.py" list)
  wait
fi

seq=0
if [ "$mode" = claims ]; then static_checks; fi
for c in "${checks[@]}"; do
  seq=$((seq + 1))
  read -r -a check <<<"$c"
  spawn run "$(printf '%02d' "$seq")" "${check[@]}"
done
wait

lines=0
failed=0
for ((i = 0; i <= seq; i++)); do
  n=$(printf '%02d' "$i")
  r=$work/results/$n
  if [ -f "$r" ]; then
    cat "$r"
    if [ "$mode" = faults ]; then echo "         seeds ${descriptions[i - 1]}"; fi
    lines=$((lines + $(grep -c '' "$r")))
    failed=$((failed + $(grep -c '^FAILED' "$r" || true)))
  elif [ "$i" -gt 0 ]; then
    echo "FAILED check $n did not finish"
    lines=$((lines + 1))
    failed=$((failed + 1))
  fi
done
echo "$((lines - failed)) passed, $failed failed ($(($(date +%s) - begin)) s)"
[ "$failed" -eq 0 ]
