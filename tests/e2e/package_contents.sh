#!/usr/bin/env bash
# The packages of the update tests hold the program where the self-update restarts it, the install
# helper in the resource directory and its polkit action, whose exec.path names that helper, so that
# pkexec shows the action's message; the helper links nothing of the desktop toolkit or the network.
#
#   package_contents.sh <packages dir>
set -euo pipefail
packages=$1
program=/usr/games/kelvane-desktop
helper=/usr/lib/Kelvane/kelvane-install-update
policy=/usr/share/polkit-1/actions/org.kelvane.desktop.install-update.policy
work=$(mktemp -d /tmp/kelvane-package-contents.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

count=0
for deb in "$packages"/kelvane-desktop_*_amd64.deb; do
  [ -f "$deb" ] || fail "no packages in $packages"
  name=$(basename "$deb")
  listing=$(dpkg-deb -c "$deb")
  grep -qE "^-rwxr-xr-x root/root .* \.$program\$" <<<"$listing" || fail "$name: no executable $program owned by root"
  grep -qE "^-rwxr-xr-x root/root .* \.$helper\$" <<<"$listing" || fail "$name: no executable $helper owned by root"
  grep -qE "^-rw-r--r-- root/root .* \.$policy\$" <<<"$listing" || fail "$name: no $policy"

  rm -rf "$work/tree"
  dpkg-deb -x "$deb" "$work/tree"
  python3 - "$work/tree$policy" "$helper" <<'PYTHON' || fail "$name: the polkit action is not as expected"
import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
actions = root.findall("action")
assert len(actions) == 1, "one action"
action = actions[0]
assert action.get("id") == "org.kelvane.desktop.install-update", action.get("id")
assert "Kelvane update" in action.findtext("message"), action.findtext("message")
paths = [a.text for a in action.findall("annotate") if a.get("key") == "org.freedesktop.policykit.exec.path"]
assert paths == [sys.argv[2]], paths
for when in ("allow_any", "allow_inactive", "allow_active"):
    assert action.findtext("defaults/" + when) == "auth_admin", when
PYTHON
  needed=$(readelf -d "$work/tree$helper" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  ! grep -qE 'gtk|gdk|webkit|curl|glib|gio' <<<"$needed" || fail "$name: the helper links $(tr '\n' ' ' <<<"$needed")"
  echo "ok: $name holds $program, $helper (linking $(tr '\n' ' ' <<<"$needed")) and its polkit action"
  count=$((count + 1))
done
[ "$count" = 2 ] || fail "expected the current and the next package, found $count"
