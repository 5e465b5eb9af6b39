#!/usr/bin/env bash
# The fresh-machine check: in new Debian 12 and 13 roots (debootstrap,
# minbase) it installs the README's apt-get line and nothing else, clones
# the committed HEAD of this repository as an unprivileged user and runs
# the README's two commands there, printing each one's summary and time.
# The three lines are read from the README committed at HEAD, so the check
# follows the README and tests what a newcomer would type.
#
# Usage, as root:  tools/fresh-debian.sh [--cache DIR] [--refresh] [RELEASE ...]
#   RELEASE    Debian code names, bookworm and trixie if none
#   --cache    where the minbase tarballs, apt's downloads, the roots and
#              the logs are kept (default: build/fresh-debian)
#   --refresh  make the minbase roots anew even if cached
# Pin it as the tests would run (taskset -c CPUS tools/fresh-debian.sh).
# Ends 0 when both commands passed on every release, 1 when one failed,
# 77 (skipped, saying why) when not run as root, and 1 then if CI is true.
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cache=$top/build/fresh-debian
refresh=false
releases=()
while [ $# -gt 0 ]; do
  case $1 in
  --cache) cache=${2:?--cache needs a folder}; shift 2 ;;
  --refresh) refresh=true; shift ;;
  -h | --help) sed -n '2,/^set -uo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
  -*) echo "unknown option $1" >&2; exit 2 ;;
  *) releases+=("$1"); shift ;;
  esac
done
[ ${#releases[@]} -gt 0 ] || releases=(bookworm trixie)

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-debian: skipped: debootstrap and chroot need root (run it as root or through sudo)" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi

# A root older than this is made anew: apt-get install brings what the line
# names at today's versions, but not the newer base system a fresh machine has.
max_age_days=7
user=newcomer

micros() { echo "${EPOCHREALTIME/./}"; }
seconds() { # microseconds -> "12.345"
  printf '%d.%03d' $(($1 / 1000000)) $(($1 % 1000000 / 1000))
}

# --- the README's three set-up lines ---------------------------------------
readme=$(git -C "$top" show HEAD:README.md) || exit 1
mapfile -t lines < <(printf '%s\n' "$readme" | awk '
  /^## / { setup = ($0 == "## Set-up on a fresh machine"); next }
  !setup { next }
  /^```/ { fence = !fence; next }
  fence { print }')
install_line='' run_line='' test_line=''
for line in "${lines[@]}"; do
  case $line in
  'apt-get install '*) install_line=$line ;;
  *ctest*) test_line=$line ;;
  *) run_line=$line ;;
  esac
done
if [ ${#lines[@]} -ne 3 ] || [ -z "$install_line" ] || [ -z "$run_line" ] || [ -z "$test_line" ]; then
  echo "fresh-debian: README.md's \"Set-up on a fresh machine\" no longer holds three one-line" >&2
  echo "blocks (the apt-get line, the run command, the test command); it holds:" >&2
  printf '  %s\n' "${lines[@]}" >&2
  exit 1
fi
if [ -n "$(git -C "$top" status --porcelain --untracked-files=no)" ]; then
  echo "note: the tree has uncommitted changes; the roots get the committed HEAD only"
fi

# --- the mirror this machine's apt uses ---------------------------------------
# "suite uri" pairs from one-line (.list) and deb822 (.sources) files.
apt_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" { i = 2; if ($i ~ /^\[/) while ($i !~ /\]$/) i++;
                       if ($i ~ /^\[/) i++; print $(i + 1), $i }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'function flush(  n, m, i, j, s, u) {
           if (types ~ /(^| )deb( |$)/ && enabled != "no") {
             n = split(suites, s, " "); m = split(uris, u, " ")
             for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print s[i], u[j]
           }
           types = uris = suites = enabled = ""
         }
         /^[ \t]*#/ { next }
         /^[ \t]*$/ { flush(); next }
         { key = tolower($1); $1 = "" }
         key == "types:" { types = $0 } key == "uris:" { uris = $0 }
         key == "suites:" { suites = $0 } key == "enabled:" { enabled = $2 }
         END { flush() }' "$f"
  done
}
# shellcheck disable=SC1091 # the host's own
host_codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
sources=$(apt_sources)
mirror=$(awk -v c="$host_codename" '$1 == c { print $2; exit }' <<<"$sources")
security=$(awk -v c="$host_codename-security" '$1 == c { print $2; exit }' <<<"$sources")
if [ -z "$mirror" ]; then
  mirror=http://deb.debian.org/debian
  echo "note: no Debian mirror for \"$host_codename\" in /etc/apt/sources.list*: using $mirror"
fi
mirror=${mirror%/} security=${security%/}
echo "mirror: $mirror${security:+, security: $security} (from this machine's apt sources)"

if ! command -v debootstrap >/dev/null; then
  echo "installing debootstrap"
  log=$(mktemp)
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y debootstrap >"$log" 2>&1 ||
    { apt-get -o DPkg::Lock::Timeout=600 update && DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y debootstrap; } >"$log" 2>&1 ||
    { cat "$log" >&2; echo "fresh-debian: could not install debootstrap" >&2; exit 1; }
  rm -f "$log"
fi

# --- mounts, undone at exit ---------------------------------------------------
mounts=()
mount_at() { # mount_at TARGET MOUNT-ARGS...
  local target=$1
  shift
  mount "$@" "$target" && mounts+=("$target")
}
# su -l gives the user's login a session of its own, which an
# interrupt of ours does not reach: whatever still runs in the root ends
# before the root is unmounted.
end_root_processes() {
  local sig p left
  [ -n "${root:-}" ] || return 0
  for sig in TERM KILL; do
    left=false
    for p in /proc/[0-9]*; do
      [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] || continue
      kill -s "$sig" "${p#/proc/}" 2>/dev/null && left=true
    done
    $left || return 0
    sleep 1
  done
}
unmount_all() {
  local i
  end_root_processes
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" ||
      echo "fresh-debian: could not unmount ${mounts[i]}" >&2
  done
  mounts=()
}
trap unmount_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mounted_under() { findmnt -rno TARGET | awk -v r="$1" 'index($0, r "/") == 1 || $0 == r' | grep -q .; }

in_root() { # as root in the chroot, with a clean environment
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    DEBIAN_FRONTEND=noninteractive /bin/sh -c "$1"
}
# As the new user, through su's login as a person would have it: its
# session gets common-session's umask (0002 on Debian 13, 0022 on 12),
# which runuser's would not.
as_user() {
  chroot "$root" su -l "$user" -c "$1"
}

# timed LOG COMMAND...: the command's output into LOG, each line with its
# instant from the command's start; sets $took (s) and returns its status.
timed() {
  local log=$1 start line now code
  shift
  start=$(micros)
  # In the background, waited for: a trap runs at once, not when it ends.
  {
    "$@" </dev/null 2>&1
    echo $? >"$log.status"
  } | while IFS= read -r line; do
    now=$((${EPOCHREALTIME/./} - start))
    printf '%5d.%03d %s\n' $((now / 1000000)) $((now % 1000000 / 1000)) "$line"
  done >"$log" &
  wait $!
  code=$(cat "$log.status") && rm -f "$log.status"
  took=$(seconds $(($(micros) - start)))
  return "${code:-1}"
}
# at LOG PATTERN: the instant of the first line matching the pattern.
at() { awk -v p="$2" '{ t = $1; $1 = ""; sub(/^ /, "") } $0 ~ p { print t; exit }' "$1"; }

failed=()
check_release() {
  local rel=$1 dir=$cache/$1 tarball made code first built ran
  root=$dir/root
  mkdir -p "$dir/archives/partial" "$dir/logs" || return 1
  echo
  echo "== Debian $rel"

  # The root: a minbase tarball made once, unpacked afresh on every run.
  tarball=$dir/minbase.tar
  if [ -f "$tarball" ] && ! $refresh && [ "$(cat "$dir/mirror" 2>/dev/null)" = "$mirror" ] &&
    [ -z "$(find "$tarball" -mtime +$max_age_days)" ]; then
    made="from the cache ($tarball of $(date -r "$tarball" '+%F %R'); --refresh makes it anew)"
  else
    rm -f "$tarball"
    mounted_under "$dir/boot" && { echo "fresh-debian: $dir/boot still has mounts" >&2; return 1; }
    rm -rf --one-file-system "${dir:?}/boot"
    if ! timed "$dir/logs/debootstrap.log" debootstrap --variant=minbase "$rel" "$dir/boot" "$mirror"; then
      echo "debootstrap failed after $took s: $dir/logs/debootstrap.log" >&2
      tail -5 "$dir/logs/debootstrap.log" >&2
      return 1
    fi
    tar -C "$dir/boot" -cf "$tarball" . && rm -rf --one-file-system "${dir:?}/boot" || return 1
    echo "$mirror" >"$dir/mirror"
    made="by debootstrap in $took s (cached as $tarball)"
  fi
  mounted_under "$root" && { echo "fresh-debian: $root still has mounts" >&2; return 1; }
  local start
  start=$(micros)
  rm -rf --one-file-system "$root" && mkdir "$root" && tar -C "$root" -xf "$tarball" || return 1
  echo "root: $made, unpacked in $(seconds $(($(micros) - start))) s"

  {
    echo "deb $mirror $rel main"
    echo "deb $mirror $rel-updates main"
    [ -n "$security" ] && echo "deb $security $rel-security main"
  } >"$root/etc/apt/sources.list"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  mount_at "$root/proc" -t proc proc &&
    mount_at "$root/dev" --bind /dev &&
    mount_at "$root/dev/pts" --bind /dev/pts &&
    mount_at "$root/tmp" -t tmpfs -o mode=1777 tmpfs &&
    mount_at "$root/var/cache/apt/archives" --bind "$dir/archives" || return 1

  # The README's line as a person types it; -y answers its question.
  if ! timed "$dir/logs/install.log" in_root "apt-get update && apt-get -y ${install_line#apt-get }"; then
    echo "install failed after $took s: $dir/logs/install.log" >&2
    tail -5 "$dir/logs/install.log" >&2
    return 1
  fi
  umount "$root/var/cache/apt/archives" && unset 'mounts[-1]'
  echo "install: $took s: $install_line"
  # shellcheck disable=SC2016 # expanded in the root
  in_root 'echo "  $(g++ --version | head -1); $(cmake --version | head -1); $(clang-tidy --version | grep -m1 version); $(cppcheck --version)"'

  in_root "useradd -m -s /bin/bash $user" || return 1
  # The branch too, when there is one, so that the clone is on it.
  local refs=(HEAD) branch
  branch=$(git -C "$top" symbolic-ref -q HEAD) && refs+=("$branch")
  git -C "$top" bundle create "$root/srv/launcher.bundle" "${refs[@]}" 2>/dev/null || return 1
  # Debian 13's git hints about the default branch name is noise here: kept in the log.
  as_user 'git clone -q /srv/launcher.bundle launcher' >"$dir/logs/clone.log" 2>&1 ||
    { cat "$dir/logs/clone.log" >&2; return 1; }
  echo "clone: $(as_user 'git -C launcher log -1 --format="%h %s"' | cut -c1-72)"
  echo "user: $user, umask $(as_user umask)"

  ran=ok
  timed "$dir/logs/run.log" as_user "cd launcher && $run_line"
  code=$?
  built=$(at "$dir/logs/run.log" 'Built target launcher')
  first=$(at "$dir/logs/run.log" '^sup!$')
  echo "run command: $run_line"
  echo "  launcher built at ${built:-?} s, first sup! at ${first:-(none)} s, ended at $took s with status $code"
  if [ "$code" -ne 0 ] || [ -z "$first" ]; then
    tail -5 "$dir/logs/run.log" | sed 's/^/  | /'
    ran=failed
  fi

  timed "$dir/logs/test.log" as_user "cd launcher && $test_line"
  code=$?
  built=$(at "$dir/logs/test.log" '^Test project ')
  echo "test command: $test_line"
  sed -n 's/^ *[0-9.]* //; /tests passed/p; /Total Test time/p' "$dir/logs/test.log" | sed 's/^/  /'
  echo "  built by ${built:-?} s, ended at $took s with status $code"
  # What did not pass or did not run, as ctest lists them at its end.
  sed -n 's/^ *[0-9.]* //; /^The following tests/,$p' "$dir/logs/test.log" |
    grep -v '^Errors while running' | sed 's/^/  /'
  [ "$code" -eq 0 ] || ran=failed

  unmount_all
  echo "logs: $dir/logs; the root stays in $root until the next run"
  [ $ran = ok ]
}

echo "cache: $cache"
for rel in "${releases[@]}"; do
  check_release "$rel" || failed+=("$rel")
  unmount_all
done
echo
if [ ${#failed[@]} -gt 0 ]; then
  echo "fresh-debian: failed on ${failed[*]}"
  exit 1
fi
echo "fresh-debian: both commands passed on ${releases[*]}"
