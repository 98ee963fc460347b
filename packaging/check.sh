#!/usr/bin/env bash
# Checks what ships: the install layout, the manual page, the Debian package
# built with dpkg-buildpackage (its tests, its C++ runtime, the same bytes from
# two copies of the tree, lintian), the systemd units and their exposure, the
# package installed, removed and purged, the capabilities the service keeps,
# and that the tree is formatted and tidy. Run from CI, as root, after the
# default build (clang-tidy reads its compile_commands.json).
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "packaging check: $*" >&2; exit 1; }

cmake --workflow --preset package >/dev/null

# cmake --install lays out exactly these files.
cmake --install build/package --prefix "$work/prefix" >/dev/null
expected='bin/prunetail
share/doc/prunetail/examples/Prunetal.CFG
share/doc/prunetail/examples/prunetail-watch.service
share/doc/prunetail/examples/prunetail.cron
share/doc/prunetail/examples/prunetail.service
share/doc/prunetail/examples/prunetail.timer
share/man/man8/prunetail.8.gz'
actual=$(cd "$work/prefix" && find . -type f | sed 's|^\./||' | sort)
[ "$actual" = "$expected" ] || fail "install layout differs: $(diff <(echo "$expected") <(echo "$actual"))"
# The examples that name the program name it where this install put it.
for example in prunetail.service prunetail-watch.service prunetail.cron; do
  grep -q "$work/prefix/bin/prunetail " "$work/prefix/share/doc/prunetail/examples/$example" ||
    grep -q "$work/prefix/bin/prunetail\$" "$work/prefix/share/doc/prunetail/examples/$example" ||
    fail "$example does not run $work/prefix/bin/prunetail"
done
echo "install layout: ok"

# The manual page renders without a warning; groff exits 0 even when it warns,
# so any output fails.
page=$work/prefix/share/man/man8/prunetail.8.gz
warnings=$(zcat "$page" | groff -man -ww -z 2>&1)
[ -z "$warnings" ] || fail "groff: $warnings"
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man: $warnings"
echo "manual page: ok"

# The Debian package, built as Debian builds it from two copies of the tree
# that differ in path, file times, umask, time zone and user: the first with
# the source package and every test (dh_auto_test), as an ordinary user as
# Debian's build machines do (nobody, when this runs as root: the tests that
# need root skip), the second binary only and without the tests
# (DEB_BUILD_OPTIONS=nocheck: the tests run once, and they change nothing in
# the package's bytes, so the two must still be the same).
# dpkg-buildpackage writes beside the tree, so each copy has a directory of
# its own.
command -v dh >/dev/null || fail "no debhelper: apt-get install debhelper"
# The tree's files, tracked or new, as they are now; $2 is -m to give them
# the time of the copy.
copy_tree() {
  mkdir -p "$1"
  git ls-files -co --exclude-standard -z | tar --null --ignore-failed-read -T - -cf - 2>/dev/null |
    tar -x ${2:-} -f - -C "$1"
}
# At most four jobs, as every build on a shared machine.
jobs=$(($(nproc) < 4 ? $(nproc) : 4))
copy_tree "$work/one/prunetail"
copy_tree "$work/two/a/b/prunetail" -m
as_builder=()
if [ "$(id -u)" = 0 ]; then
  chmod 0711 "$work"
  chown -R nobody:nogroup "$work/one"
  as_builder=(setpriv --reuid=nobody --regid=nogroup --clear-groups -- env HOME="$work/one")
fi
(cd "$work/one/prunetail" && "${as_builder[@]}" env DEB_BUILD_OPTIONS="parallel=$jobs" \
  dpkg-buildpackage -us -uc >"$work/one/build.log" 2>&1) ||
  fail "dpkg-buildpackage: $(tail -n 40 "$work/one/build.log")"
grep -q 'tests passed' "$work/one/build.log" || fail "dh_auto_test ran no tests"
(cd "$work/two/a/b/prunetail" && umask 0002 && TZ=Asia/Tokyo DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
  dpkg-buildpackage -us -uc -b >"$work/two/build.log" 2>&1) ||
  fail "dpkg-buildpackage, nocheck: $(tail -n 40 "$work/two/build.log")"
! grep -q 'tests passed' "$work/two/build.log" || fail "nocheck ran the tests"
for name in prunetail prunetail-dbgsym; do
  built=$(ls "$work/one/${name}"_*.deb) || fail "dpkg-buildpackage made no ${name}_*.deb"
  cmp "$built" "$work/two/a/b/$(basename "$built")" || fail "$(basename "$built") differs between two builds"
done
echo "Debian package: both builds gave the same bytes of $(cd "$work/one" && ls ./*.deb | xargs -n 1 basename | xargs)"
deb=$(ls "$work/one"/prunetail_*.deb)
dpkg-deb -x "$deb" "$work/unpacked"
bin=$work/unpacked/usr/bin/prunetail
# The C++ runtime is the system's, so that its updates reach the program.
readelf -d "$bin" | grep -q 'NEEDED.*\[libstdc++\.so\.6\]' || fail "the packaged binary does not load libstdc++.so.6"
echo "Debian package: the program loads the C++ runtime as libstdc++.so.6"

# The units verify as the package lays them out, with the system's own units
# beside them for the targets they name.
command -v systemd-analyze >/dev/null || fail "no systemd-analyze: apt-get install systemd"
root=$work/root
dpkg-deb -x "$deb" "$root"
mkdir -p "$root/usr/lib/systemd/system"
cp -an /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/" 2>/dev/null || true
# The watch's unit reloads through kill(1), which procps puts on every system.
install -D /bin/kill "$root/bin/kill"
systemd-analyze verify --man=no --root="$root" prunetail.service prunetail.timer \
  prunetail-watch.service
# The service's exposure stays at 2.5 or below on systemd's scale of 10 (the
# threshold counts tenths and fails above it), CAP_SYS_ADMIN and all.
security=$(systemd-analyze security --offline=yes --root="$root" --threshold=25 --no-pager \
  prunetail.service 2>&1) || fail "prunetail.service exposure above 2.5: $security"
echo "$security" | grep 'Overall exposure'
# The watch's unit is sandboxed as the timer's service is, AF_UNIX aside for
# its notifications: no more exposed than that service.
rating() { sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$1"; }
watch_security=$(systemd-analyze security --offline=yes --root="$root" --no-pager \
  prunetail-watch.service 2>&1)
echo "$watch_security" | grep 'Overall exposure'
awk -v w="$(rating "$watch_security")" -v s="$(rating "$security")" 'BEGIN { exit !(w != "" && w <= s) }' ||
  fail "prunetail-watch.service is more exposed than prunetail.service: $watch_security"
echo "systemd units: ok"

# The package: its contents, its metadata, its conffile, and its binary run
# once on the demo directory and once on the packaged configuration.
dpkg-deb -c "$deb"
dpkg-deb -f "$deb" Package Version Depends Maintainer Description
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/prunetail/Prunetal.CFG ||
  fail "the configuration is not a conffile"
cp -r examples/demo "$work/demo"
cmake -DWORKDIR="$work/demo" -DPROGRAM="$bin" -P examples/make_demo.cmake
[ "$(head -c 3 "$work/demo/app.log")" = "On " ] || fail "the unpacked binary did not cut the demo log"
# Its Include names the installed snippet directory; here it is the unpacked one.
conf=$work/unpacked/etc/prunetail
sed -i "s|^Include /etc/prunetail/|Include $conf/|" "$conf/Prunetal.CFG"
out=$(cd "$conf" && "$bin" </dev/null)
case $out in
  *"Did'nt Cut Any Files In This Session"*) ;;
  *) fail "the packaged configuration should cut nothing: $out" ;;
esac
echo "package: ok"

# lintian prints nothing for the source package and both binary packages,
# down to its informational and pedantic tags, but for the spellings the
# program must print (debian/prunetail.lintian-overrides; an override left
# unused is a tag too). Run as root it warns about that, so then it runs as
# nobody on a copy nobody can read.
command -v lintian >/dev/null || fail "no lintian: apt-get install lintian"
changes=$(ls "$work/one"/prunetail_*.changes)
grep -q '^Architecture: source ' "$changes" || fail "the first build made no source package"
if [ "$(id -u)" = 0 ]; then
  mkdir -m 0755 "$work/lintian"
  cp "$work/one"/prunetail[_-]* "$work/lintian/"
  chmod 0644 "$work/lintian"/*
  chmod 0711 "$work"
  findings=$(cd "$work/lintian" && HOME=$work/lintian setpriv --reuid=nobody --regid=nogroup \
    --clear-groups -- lintian -I --pedantic "$work/lintian/$(basename "$changes")" 2>&1) || true
else
  findings=$(lintian -I --pedantic "$changes" 2>&1) || true
fi
[ -z "$findings" ] || fail "lintian: $findings"
echo "lintian: ok"

# Installed, removed and purged in a root of its own, that root is as it was
# and this machine untouched.
bash packaging/check_install.sh "$deb"

# The unpacked binary under the service's capability bounding set.
# In a pid namespace of its own, where the program can look at every process.
sh tests/own_pid_namespace.sh bash packaging/check_capabilities.sh "$bin" "$work/unpacked/lib/systemd/system/prunetail.service"

# --help, the manual page and the README name the same options.
help=$("$bin" --help | tr -d '\r')
for opt in $(grep -oE '^  -[A-Za-z], --[a-z-]+' <<<"$help" | tr -d ','); do
  grep -qF -- "${opt//-/\\-}" docs/prunetail.8.in || fail "--help's $opt is not in the manual page"
  grep -qF -- "\`$opt" README.md || fail "--help's $opt is not in the README"
done
grep -q 'man prunetail' <<<"$help" || fail "--help does not point to the manual page"
echo "options: --help, manual page and README agree"

# Formatted as .clang-format says, and clean for .clang-tidy's checks.
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
echo "format: ok"
git ls-files '*.cpp' | grep -v '^fuzz/' | xargs -P "$(nproc)" -n 2 clang-tidy -p build/default --quiet 2>/dev/null
echo "tidy: ok"
