#!/usr/bin/env bash
# The build's package as Debian's own tools judge it: lintian reports no error and no warning, the
# installed AppStream metainfo passes `appstreamcli validate --no-net`, the installed desktop entry
# passes `desktop-file-validate`, and the manual page formats without a warning. Alongside, a copy
# of the package without its copyright file, manual page and changelog goes through the same
# lintian run and must be reported, so that a lintian that quietly checks nothing fails the test.
#
#   package_check.sh <packages dir> <version>
set -euo pipefail
packages=$1
version=$2
deb=$packages/kelvane-desktop_${version}_amd64.deb
work=$(mktemp -d /tmp/kelvane-package-check.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

[ -f "$deb" ] || fail "no package $deb"
for tool in lintian appstreamcli desktop-file-validate man; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps)"
done

tree=$work/tree
dpkg-deb -x "$deb" "$tree"
program=/usr/games/kelvane-desktop
metainfo=/usr/share/metainfo/org.kelvane.desktop.metainfo.xml
entry=/usr/share/applications/org.kelvane.desktop.desktop
manual=/usr/share/man/man6/kelvane-desktop.6.gz
doc=/usr/share/doc/kelvane-desktop

# --- What lies where -------------------------------------------------------------------------------
[ -x "$tree$program" ] || fail "no program $program"
[ ! -e "$tree/usr/bin" ] || fail "the package still has /usr/bin: $(ls "$tree/usr/bin")"
[ "$(dpkg-deb -f "$deb" Section)" = games ] || fail "section $(dpkg-deb -f "$deb" Section)"
# The program opens libcurl and libcrypto at run time, out of dpkg-shlibdeps' sight.
for library in libcurl4 libssl3; do
  dpkg-deb -f "$deb" Depends | grep -qE "(^|, )$library( |,|\$)" ||
    fail "Depends does not name $library: $(dpkg-deb -f "$deb" Depends)"
done
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' "$tree$doc/copyright" ||
  fail "$doc/copyright is not machine-readable"
[ "$(zcat "$tree$doc/changelog.gz" | head -n 1 | cut -d' ' -f2)" = "($version)" ] ||
  fail "the changelog's newest entry is not $version: $(zcat "$tree$doc/changelog.gz" | head -n 1)"
in_entry() { sed -n "/^\[$1\]/,/^\[/p" "$tree$entry"; }
[ "$(in_entry 'Desktop Entry' | sed -n 's/^Exec=//p')" = "$program" ] || fail "the entry does not start $program"
[ "$(in_entry 'Desktop Action repair' | sed -n 's/^Exec=//p')" = "$program --repair" ] ||
  fail "the repair action does not run $program --repair: $(in_entry 'Desktop Action repair')"
grep -qE "<release version=\"$version\" date=\"[0-9]{4}-[0-9]{2}-[0-9]{2}\"/>" "$tree$metainfo" ||
  fail "the metainfo has no dated release $version"
pass "$program (section games, libcurl4 and libssl3 among its dependencies), copyright, changelog $version, the entry and its repair action, a dated release"

# --- The manual page -------------------------------------------------------------------------------
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$tree$manual" 2>&1 >"$work/manual.txt") ||
  fail "man could not format $manual"
[ -z "$warnings" ] || fail "man --warnings: $warnings"
head -n 1 "$work/manual.txt" | grep -q '^KELVANE-DESKTOP(6)' || fail "the page is not kelvane-desktop(6)"
for option in --repair --cache-report --prune --yes --help --version XDG_DATA_HOME desktop.log; do
  grep -q -- "$option" "$work/manual.txt" || fail "the manual page does not mention $option"
done
pass "the manual page formats without warnings and documents the options, files and environment"

# --- lintian ---------------------------------------------------------------------------------------
# The control copy, named kelvane-desktop-stripped so its findings stand apart.
stripped=$work/stripped
dpkg-deb -R "$deb" "$stripped"
rm -f "$stripped$doc/copyright" "$stripped$doc/changelog.gz" "$stripped$manual"
sed -i 's/^Package: .*/Package: kelvane-desktop-stripped/' "$stripped/DEBIAN/control"
(cd "$stripped" && find usr -type f -exec md5sum {} + >DEBIAN/md5sums)
mkdir "$work/lintian"
cp "$deb" "$work/lintian/"
dpkg-deb --root-owner-group -Zgzip -b "$stripped" "$work/lintian/kelvane-desktop-stripped_${version}_amd64.deb" >/dev/null
# lintian warns about being run as root, on every run; as root it runs as nobody instead, on copies
# that nobody can read and with its scratch space there.
chmod 0755 "$work" "$work/lintian"
chmod 0644 "$work"/lintian/*.deb
run_lintian=(lintian)
if [ "$(id -u)" = 0 ]; then
  run_lintian=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/nonexistent TMPDIR="$work/lintian" lintian)
fi
status=0
(cd / && "${run_lintian[@]}" --fail-on error,warning "$work"/lintian/*.deb) >"$work/lintian.out" 2>&1 || status=$?
cat "$work/lintian.out"
findings=$(grep -E '^[EW]: kelvane-desktop: ' "$work/lintian.out" || true)
[ -z "$findings" ] || fail "lintian on kelvane-desktop_${version}_amd64.deb: $findings"
for tag in 'E: kelvane-desktop-stripped: no-copyright-file' 'W: kelvane-desktop-stripped: no-manual-page'; do
  grep -q "^$tag" "$work/lintian.out" || fail "lintian did not report the control copy's $tag (status $status)"
done
others=$(grep -vE '^[EWIPXNO]: kelvane-desktop(-stripped)?: |^N: *$' "$work/lintian.out" || true)
[ -z "$others" ] || fail "lintian said more than findings: $others"
pass "lintian: no error or warning (the control copy's missing files were reported)"

# --- AppStream and the desktop entry ---------------------------------------------------------------
# --strict fails on warnings and infos as well; pedantic hints are shown and accepted.
appstreamcli validate --no-net --strict --pedantic "$tree$metainfo" || fail "appstreamcli validate --no-net"
sed 's/ date="[^"]*"//' "$tree$metainfo" >"$work/undated.metainfo.xml"
! appstreamcli validate --no-net --strict "$work/undated.metainfo.xml" >/dev/null 2>&1 ||
  fail "appstreamcli accepted the metainfo with an undated release: the check checks nothing"
pass "appstreamcli validate --no-net accepts $metainfo (and refuses it without the release date)"
out=$(desktop-file-validate "$tree$entry" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
pass "desktop-file-validate accepts $entry"
