#!/usr/bin/env bash
# Usage: bash packaging/check_install.sh DEB
# Installs DEB on this machine, removes it and purges it, as an administrator
# would with apt-get, checking each state on the way; then checks that the
# machine is as it was before: the same packages in the same states, and the
# same paths under /etc, /usr and /var/lib with the same types, modes, owners,
# sizes and link targets. Needs root; runs one at a time on a machine.
set -euo pipefail
deb=$(realpath "$1")
fail() { echo "install check: $*" >&2; exit 1; }

if [ "$(id -u)" != 0 ]; then
  echo "install check: not run (needs root)"
  exit 0
fi
mkdir -p /run/lock
exec 8>/run/lock/prunetail-install-check.lock
flock -w 600 8 || fail "another install check holds /run/lock/prunetail-install-check.lock"

state() { dpkg-query -W -f='${db:Status-Abbrev}' prunetail 2>/dev/null | tr -d ' ' || true; }
case $(state) in
  "" | un) ;;
  *) fail "prunetail is installed here already ($(state)); apt-get purge prunetail first" ;;
esac

work=$(mktemp -d)
installed=
cleanup() {
  [ -z "$installed" ] || apt -qq purge prunetail >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
apt() {
  DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=300 "$@"
}

# dpkg's own files change on every install (status, its backups, triggers);
# what it knows of packages is compared through dpkg-query instead.
listing() {
  dpkg-query -W -f='${Package} ${Version} ${db:Status-Abbrev}\n'
  find /etc /usr /var/lib -xdev \
    \( -path /var/lib/dpkg -o -path /var/lib/apt/lists -o -path /var/lib/apt/periodic \) -prune -o \
    \( -type d -printf '%p %y %m %u:%g\n' \) -o -printf '%p %y %m %u:%g %s %l\n'
  find /var/lib/dpkg/info /var/lib/dpkg/alternatives -printf '%p %y %m %u:%g %s\n'
}
listing | sort >"$work/before"

apt install "$deb" >"$work/apt.log" 2>&1 || fail "apt-get install: $(cat "$work/apt.log")"
installed=yes
[ "$(state)" = ii ] || fail "not installed after apt-get install: $(state)"
[ -x /usr/bin/prunetail ] || fail "no /usr/bin/prunetail"
wants=$(readlink /etc/systemd/system/timers.target.wants/prunetail.timer) ||
  fail "the timer was not enabled on install"
[ "$(readlink -f "$wants")" = "$(readlink -f /usr/lib/systemd/system/prunetail.timer)" ] ||
  fail "the timer's enable link points at $wants"
out=$(cd /etc/prunetail && /usr/bin/prunetail </dev/null)
case $out in
  *"Did'nt Cut Any Files In This Session"*) ;;
  *) fail "the installed configuration should cut nothing: $out" ;;
esac
listing | sort >"$work/installed"
echo "install check: apt-get install adds $(comm -13 "$work/before" "$work/installed" | wc -l) and changes $(comm -23 "$work/before" "$work/installed" | wc -l) listed entries; the timer is enabled"

apt remove prunetail >"$work/apt.log" 2>&1 || fail "apt-get remove: $(cat "$work/apt.log")"
[ "$(state)" = rc ] || fail "not removed with its configuration kept: $(state)"
[ ! -e /usr/bin/prunetail ] || fail "/usr/bin/prunetail left after remove"
[ -f /etc/prunetail/Prunetal.CFG ] || fail "remove took the configuration"
echo "install check: apt-get remove keeps /etc/prunetail/Prunetal.CFG"

apt purge prunetail >"$work/apt.log" 2>&1 || fail "apt-get purge: $(cat "$work/apt.log")"
installed=
case $(state) in "" | un) ;; *) fail "still known to dpkg after purge: $(state)" ;; esac
listing | sort >"$work/after"
cmp -s "$work/before" "$work/after" ||
  fail "the machine differs after purge: $(diff "$work/before" "$work/after")"
echo "install check: after apt-get purge the machine is as it was ($(wc -l <"$work/before") entries listed before and after)"
