#!/usr/bin/env bash
# Usage: bash packaging/check_install.sh DEB
# Installs DEB, removes it and purges it, as an administrator would with
# apt-get, checking each state on the way, in a root of its own: a minimal
# Debian of this machine's release, made for the check by mmdebstrap from this
# machine's package sources, never this machine itself. Then checks that the
# root is as it was before: the same packages in the same states, and the same
# paths under /etc, /usr and /var/lib with the same types, modes, owners,
# sizes and link targets; and that this machine's own packages are as they
# were. Needs root.
set -euo pipefail
deb=$(realpath "$1")
fail() { echo "install check: $*" >&2; exit 1; }

if [ "$(id -u)" != 0 ]; then
  echo "install check: not run (needs root)"
  exit 0
fi
command -v mmdebstrap >/dev/null || fail "no mmdebstrap: apt-get install mmdebstrap"

packages() { dpkg-query -W -f='${Package} ${Version} ${db:Status-Abbrev}\n' "$@"; }
host_before=$(packages)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
# The root gets the packages of this machine's release from where this
# machine gets its own; apt comes with it, as on any installed system.
. /etc/os-release
sources=/etc/apt/sources.list.d/debian.sources
[ -s "$sources" ] || sources=/etc/apt/sources.list
mmdebstrap --variant=apt --quiet "$VERSION_CODENAME" "$root" "$sources" </dev/null >"$work/mmdebstrap.log" 2>&1 ||
  fail "mmdebstrap could not make the root: $(tail -n 20 "$work/mmdebstrap.log")"
cp "$deb" "$root/tmp/"
# apt keeps its marks of automatic installs in a file it makes on the first
# install and keeps, empty, after a purge: here it is there before, as on a
# machine that apt has installed anything on.
: >"$root/var/lib/apt/extended_states"
in_root() { chroot "$root" "$@"; }
# Without a terminal of its own (no /dev/pts in the root), dpkg's output is
# not put through one.
apt() {
  DEBIAN_FRONTEND=noninteractive in_root apt-get -y -q -o Dpkg::Use-Pty=0 "$@"
}
state() { in_root dpkg-query -W -f='${db:Status-Abbrev}' prunetail 2>/dev/null | tr -d ' ' || true; }
case $(state) in
  "" | un) ;;
  *) fail "prunetail is in the fresh root already ($(state))" ;;
esac

# dpkg's own files change on every install (status, its backups, triggers);
# what it knows of packages is compared through dpkg-query instead.
listing() {
  in_root dpkg-query -W -f='${Package} ${Version} ${db:Status-Abbrev}\n'
  in_root find /etc /usr /var/lib -xdev \
    \( -path /var/lib/dpkg -o -path /var/lib/apt/lists -o -path /var/lib/apt/periodic \) -prune -o \
    \( -type d -printf '%p %y %m %u:%g\n' \) -o -printf '%p %y %m %u:%g %s %l\n'
  in_root find /var/lib/dpkg/info /var/lib/dpkg/alternatives -printf '%p %y %m %u:%g %s\n'
}
listing | sort >"$work/before"

apt install "/tmp/$(basename "$deb")" >"$work/apt.log" 2>&1 || fail "apt-get install: $(cat "$work/apt.log")"
[ "$(state)" = ii ] || fail "not installed after apt-get install: $(state)"
[ -x "$root/usr/bin/prunetail" ] || fail "no /usr/bin/prunetail"
wants=$(readlink "$root/etc/systemd/system/timers.target.wants/prunetail.timer") ||
  fail "the timer was not enabled on install"
[ "$(in_root readlink -f "$wants")" = "$(in_root readlink -f /usr/lib/systemd/system/prunetail.timer)" ] ||
  fail "the timer's enable link points at $wants"
out=$(in_root sh -c 'cd /etc/prunetail && /usr/bin/prunetail' </dev/null)
case $out in
  *"Did'nt Cut Any Files In This Session"*) ;;
  *) fail "the installed configuration should cut nothing: $out" ;;
esac
# A run of the installed configuration, snippet directory and all, has nothing
# to say on standard error.
err=$(in_root sh -c 'cd /etc/prunetail && /usr/bin/prunetail 2>&1 >/dev/null' </dev/null)
[ -z "$err" ] || fail "the installed configuration's run says on standard error: $err"
[ -d "$root/etc/prunetail/Prunetal.d" ] || fail "no /etc/prunetail/Prunetal.d"
listing | sort >"$work/installed"
echo "install check: apt-get install adds $(comm -13 "$work/before" "$work/installed" | wc -l) and changes $(comm -23 "$work/before" "$work/installed" | wc -l) listed entries; the timer is enabled"

apt remove prunetail >"$work/apt.log" 2>&1 || fail "apt-get remove: $(cat "$work/apt.log")"
[ "$(state)" = rc ] || fail "not removed with its configuration kept: $(state)"
[ ! -e "$root/usr/bin/prunetail" ] || fail "/usr/bin/prunetail left after remove"
[ -f "$root/etc/prunetail/Prunetal.CFG" ] || fail "remove took the configuration"
echo "install check: apt-get remove keeps /etc/prunetail/Prunetal.CFG"

apt purge prunetail >"$work/apt.log" 2>&1 || fail "apt-get purge: $(cat "$work/apt.log")"
case $(state) in "" | un) ;; *) fail "still known to dpkg after purge: $(state)" ;; esac
listing | sort >"$work/after"
cmp -s "$work/before" "$work/after" ||
  fail "the root differs after purge: $(diff "$work/before" "$work/after")"
echo "install check: after apt-get purge the root is as it was ($(wc -l <"$work/before") entries listed before and after)"

[ "$(packages)" = "$host_before" ] ||
  fail "this machine's packages changed: $(diff <(echo "$host_before") <(packages))"
echo "install check: this machine's $(wc -l <<<"$host_before") packages are as they were"
