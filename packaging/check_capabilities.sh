#!/usr/bin/env bash
# Usage: bash packaging/check_capabilities.sh PROGRAM UNIT
# Runs PROGRAM as root under exactly the capability bounding set that UNIT
# (a systemd service file) gives it, the way systemd starts it, on every kind
# of cut of other users' logs, and checks that each ends exactly as it does
# for root with every capability; then the same again under the unit's
# system-call filter too (packaging/syscall_filter.py). Then it drops each
# capability of the set in turn and checks that some case then ends
# differently, so the set holds nothing the job does not need. Needs root,
# setpriv, setfacl, strace and python3-seccomp.
set -euo pipefail
program=$(realpath "$1")
unit=$(realpath "$2")
fail() { echo "capability check: $*" >&2; exit 1; }

if [ "$(id -u)" != 0 ]; then
  echo "capabilities: not checked (needs root)"
  exit 0
fi
command -v setfacl >/dev/null || fail "no setfacl: apt-get install acl"

# CAP_CHOWN CAP_FOWNER ... as setpriv spells them: chown fowner ...
caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit" | tr 'A-Z' 'a-z' | sed 's/cap_//g')
[ -n "$caps" ] || fail "$unit sets no CapabilityBoundingSet"

work=$(mktemp -d)
chmod 0711 "$work" # the other user reaches their own directories in it
writer=
cleanup() {
  [ -z "$writer" ] || kill "$writer" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
other=nobody
other_group=$(id -gn nobody)

# Runs PROGRAM in directory $1, with every capability when $2 is "root",
# otherwise with the bounding set $2 (names separated by spaces), no
# inheritable capabilities and no new privileges, as systemd starts a root
# service with CapabilityBoundingSet= and NoNewPrivileges=yes; with $filtered
# set, under the unit's system-call filter too. With $trace set, strace
# writes there the successful calls of the kinds $traced names.
filter=$(realpath "$(dirname "$0")/syscall_filter.py")
filtered=
traced=fcntl
run_program() {
  local dir=$1 set=$2 bounding=-all cap
  if [ "$set" = root ]; then
    (cd "$dir" && "$program" </dev/null)
    return
  fi
  for cap in $set; do bounding+=",+$cap"; done
  (cd "$dir" && setpriv --bounding-set="$bounding" --inh-caps=-all --no-new-privs -- \
    ${trace:+strace -f -qq -o "$trace" -e trace="$traced" -e status=successful} \
    ${filtered:+/usr/bin/python3 "$filter" "$unit"} "$program" </dev/null)
}

# A log of 300 lines with an empty line after every 50th, owned by $3.
today=$(date -u +%F)
make_log() {
  local path=$1 mode=$2 owner=$3 i
  for ((i = 1; i <= 300; i++)); do
    printf '%s line %05d of a log that its owner writes and that only a privileged run may cut\r\n' \
      "$today" "$i"
    ((i % 50)) || printf '\r\n'
  done >"$path"
  chown "$owner" "$path"
  chmod "$mode" "$path"
}

# Starts a process of the other user that holds $1 open; $2 is the shell
# redirection it opens it with. Returns once the descriptor is open.
start_writer() {
  setpriv --reuid="$other" --regid="$other_group" --clear-groups -- \
    sh -c "exec 3$2\"\$1\"; exec sleep 60" sh "$1" &
  writer=$!
  for _ in $(seq 200); do
    [ -e "/proc/$writer/fd/3" ] && return
    sleep 0.05
  done
  fail "the writer did not open $1"
}

stop_writer() {
  kill "$writer"
  wait "$writer" 2>/dev/null || true
  writer=
}

# What a case left: the console, and each file of the log directory with its
# owner, group, mode, ACL, whether it is still the same inode, and its content
# with the dates and times masked.
fingerprint() {
  local out=$1 logs=$2 ino=$3 f
  printf '%s\n' "$out"
  for f in "$logs"/* "$logs"/.??*; do
    [ -e "$f" ] || continue
    stat -c '%n %U:%G %a %s' "$f"
    getfacl -cp "$f" 2>/dev/null | grep -v '^$'
    [ "$(stat -c %i "$f")" = "$ino" ] && echo "same inode" || echo "new inode"
    sed -E 's/[0-9]{2} [A-Z][a-z]{2} ([0-9]{4}|[0-9:]{8})/DATE/' "$f" | md5sum
  done
}

# cut_private: a 0600 log in a 0700 directory, both the other user's.
# cut_group: a 0640 log of the other user and group adm.
# cut_with_acl: a 0640 log of the other user that the user daemon may read
# through an ACL entry.
# cut_from_blank: StartFromBlank on the other user's private log.
# activity_log: the run's own log, the other user's file, appended to and
# held within its limit.
# open_for_writing: the other user's process holds the log open read-write.
# open_for_appending: the other user's process holds the log open to append.
cases="cut_private cut_group cut_with_acl cut_from_blank activity_log open_for_writing open_for_appending"

# Runs case $1 with the capabilities $2 and prints its fingerprint. With
# every capability it also checks that the case does what it is for.
run_case() {
  local name=$1 set=$2 dir logs log out ino
  dir=$work/$name
  rm -rf "$dir"
  mkdir -p "$dir/cfg" "$dir/logs"
  logs=$dir/logs
  log=$logs/app.log
  chown "$other:$other_group" "$logs"
  chmod 0700 "$logs"
  case $name in
    cut_group) make_log "$log" 0640 "$other:adm" ;;
    cut_with_acl)
      make_log "$log" 0640 "$other:$other_group"
      setfacl -m u:daemon:r "$log"
      ;;
    *) make_log "$log" 0600 "$other:$other_group" ;;
  esac
  ino=$(stat -c %i "$log")
  case $name in
    cut_from_blank) printf 'StartFromBlank\nCut %s 10\n' "$log" ;;
    activity_log) printf 'Log %s 10\n' "$log" ;;
    *) printf 'Cut %s 10\n' "$log" ;;
  esac >"$dir/cfg/Prunetal.CFG"
  case $name in
    open_for_writing) start_writer "$log" '<>' ;;
    open_for_appending) start_writer "$log" '>>' ;;
  esac
  out=$(run_program "$dir/cfg" "$set") || true
  [ -z "$writer" ] || stop_writer
  fingerprint "$out" "$logs" "$ino"
  [ "$set" = root ] || return 0
  case $name in
    open_for_writing)
      case $out in *"It Is Open For Writing!"*) ;; *) fail "$name: writer not seen: $out" ;; esac ;;
    open_for_appending) ;; # cut in place or refused, as the program does it
    *)
      case $out in *"New File Size - "*) ;; *) fail "$name: not cut: $out" ;; esac
      [ "$(head -c 3 "$log")" = "On " ] || fail "$name: no cut notice" ;;
  esac
  if [ "$name" = cut_with_acl ]; then
    getfacl -cp "$log" 2>/dev/null | grep -qx 'user:daemon:r--' || fail "$name: the ACL was not kept"
  fi
  if [ "$name" = cut_from_blank ]; then
    [ "$(sed -n 3p "$log" | head -c 10)" = "$today" ] || fail "$name: kept part starts amid a block"
  fi
}

# How many leases a run of case cut_private takes with the capabilities $1,
# as strace sees the program's successful F_SETLEASE calls that ask for one.
leases_taken() {
  local trace=$work/leases.trace
  run_case cut_private "$1" >/dev/null
  grep -c 'F_SETLEASE, F_\(RD\|WR\)LCK' "$trace" || true
}

# How many holds on opens a run of case open_for_appending takes with the
# capabilities $1, as strace sees the program's successful fanotify_mark
# calls for FAN_OPEN_PERM; with $2 set, under the unit's system-call filter
# too.
holds_taken() {
  local trace=$work/holds.trace traced=fanotify_mark filtered=${2:-}
  run_case open_for_appending "$1" >/dev/null
  grep -c 'FAN_OPEN_PERM' "$trace" || true
}

# Without the lease no single run ends otherwise: the run looks at the
# writers instead, before the cut and again after it. What the lease adds is
# that a writer who opens the log during the cut waits until the cut is done,
# so no look can miss it. So for CAP_LEASE it is checked that the run takes
# the lease on the other user's log with the unit's set and cannot without it.
lease_needed() {
  command -v strace >/dev/null || fail "no strace: apt-get install strace"
  local with without
  with=$(leases_taken "$caps")
  without=$(leases_taken "$1")
  [ "$with" -gt 0 ] || fail "the unit's set takes no lease on another user's log"
  [ "$without" -eq 0 ] || fail "no case needs lease: a run without CAP_LEASE still takes $without"
  echo "capabilities: without lease, every case ends alike, but no lease is taken ($with with it)"
}

# Without CAP_SYS_ADMIN no single run ends otherwise either: opens are not
# held during the collapse, and a writer that slips in then is looked for
# after the cut instead. So for it it is checked that a cut in place of a
# log another user appends to holds the opens with the unit's set, under its
# system-call filter too, and cannot without the right. Where no cut in place
# can be made (a file system that takes no blocks off a file's front), there
# is nothing to hold, and that is said.
hold_needed() {
  local with filtered_with without
  if ! grep -q '^New File Size - ' "$work/open_for_appending.root"; then
    echo "capabilities: without sys_admin not checked: no cut in place here to hold opens for"
    return
  fi
  with=$(holds_taken "$caps")
  filtered_with=$(holds_taken "$caps" yes)
  without=$(holds_taken "$1")
  [ "$with" -gt 0 ] || fail "the unit's set holds no opens during a cut in place"
  [ "$filtered_with" -gt 0 ] || fail "the unit's system-call filter keeps the hold on opens out"
  [ "$without" -eq 0 ] || fail "no case needs sys_admin: a run without it still holds opens"
  echo "capabilities: without sys_admin, every case ends alike, but no opens are held ($with with it, $filtered_with under the filter too)"
}

effective=$(setpriv --bounding-set="-all$(printf ',+%s' $caps)" --inh-caps=-all --no-new-privs -- \
  sh -c 'grep CapEff /proc/self/status' | awk '{print $2}')
echo "capabilities: the unit's set ($caps) leaves a root run CapEff $effective"
for name in $cases; do
  run_case "$name" root >"$work/$name.root"
  run_case "$name" "$caps" >"$work/$name.unit"
  cmp -s "$work/$name.root" "$work/$name.unit" ||
    fail "$name ends otherwise under the unit's CapabilityBoundingSet than for root:
$(diff "$work/$name.root" "$work/$name.unit")"
done
echo "capabilities: all cases ($cases) end as for root"

[ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import seccomp' 2>/dev/null ||
  fail "no python3-seccomp: apt-get install python3-seccomp"
for name in $cases; do
  filtered=yes run_case "$name" "$caps" >"$work/$name.filtered"
  cmp -s "$work/$name.root" "$work/$name.filtered" ||
    fail "$name ends otherwise under the unit's system-call filter than for root:
$(diff "$work/$name.root" "$work/$name.filtered")"
done
echo "capabilities: all cases end as for root under the unit's system-call filter too"

for cap in $caps; do
  fewer=$(echo " $caps " | sed "s/ $cap / /" | xargs)
  broken=
  for name in $cases; do
    run_case "$name" "$fewer" >"$work/$name.fewer"
    cmp -s "$work/$name.root" "$work/$name.fewer" || broken+=" $name"
  done
  if [ -z "$broken" ] && [ "$cap" = lease ]; then
    lease_needed "$fewer"
    continue
  fi
  if [ -z "$broken" ] && [ "$cap" = sys_admin ]; then
    hold_needed "$fewer"
    continue
  fi
  [ -n "$broken" ] || fail "no case needs $cap: drop it from CapabilityBoundingSet in $unit"
  echo "capabilities: without $cap,$broken end otherwise"
done
