#!/usr/bin/env bash
# Checks what ships: the install layout, the manual page, the systemd units
# and their exposure, the Debian package under lintian and installed, removed
# and purged, the capabilities the service keeps, and that the tree is
# formatted and tidy. Run from CI, as root, after the default build
# (clang-tidy reads its compile_commands.json).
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

# The units verify against the staged install, the way the package lays it
# out, with the system's own units beside them for the targets they name.
command -v systemd-analyze >/dev/null || fail "no systemd-analyze: apt-get install systemd"
root=$work/root
DESTDIR=$root cmake --install build/package --prefix /usr >/dev/null
DESTDIR=$root cmake --install build/package --prefix /usr --component system >/dev/null
cp -an /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/" 2>/dev/null || true
# The watch's unit reloads through kill(1), which procps puts on every system.
install -D /bin/kill "$root/bin/kill"
systemd-analyze verify --man=no --root="$root" prunetail.service prunetail.timer \
  prunetail-watch.service
# The service's exposure stays below 3.0 on systemd's scale of 10 (the
# threshold counts tenths and fails above it).
security=$(systemd-analyze security --offline=yes --root="$root" --threshold=29 --no-pager \
  prunetail.service 2>&1) || fail "prunetail.service exposure 3.0 or more: $security"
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
deb=$(ls build/package/deb/prunetail_*.deb)
dpkg-deb -c "$deb"
dpkg-deb -f "$deb" Package Version Depends Maintainer Description
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/prunetail/Prunetal.CFG ||
  fail "the configuration is not a conffile"
dpkg-deb -x "$deb" "$work/unpacked"
bin=$work/unpacked/usr/bin/prunetail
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

# lintian prints nothing, down to its informational and pedantic tags, but
# for the spellings the program must print (packaging/debian/lintian-overrides;
# an override left unused is a tag too). Run as root it warns about that, so
# then it runs as nobody on a copy nobody can read.
command -v lintian >/dev/null || fail "no lintian: apt-get install lintian"
if [ "$(id -u)" = 0 ]; then
  mkdir -m 0755 "$work/lintian"
  cp "$deb" "$work/lintian/"
  chmod 0711 "$work"
  findings=$(cd "$work/lintian" && HOME=$work/lintian setpriv --reuid=nobody --regid=nogroup \
    --clear-groups -- lintian -I --pedantic "$work/lintian/$(basename "$deb")" 2>&1) || true
else
  findings=$(lintian -I --pedantic "$deb" 2>&1) || true
fi
[ -z "$findings" ] || fail "lintian: $findings"
echo "lintian: ok"

# Installed, removed and purged in a root of its own, that root is as it was
# and this machine untouched.
bash packaging/check_install.sh "$deb"

# The unpacked binary under the service's capability bounding set.
# In a pid namespace of its own, where the program can look at every process.
sh tests/own_pid_namespace.sh bash packaging/check_capabilities.sh "$bin" "$work/unpacked/usr/lib/systemd/system/prunetail.service"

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
