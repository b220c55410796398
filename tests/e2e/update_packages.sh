#!/usr/bin/env bash
# Makes the packages of the self-update window tests in OUT:
#   kelvane-desktop_0.1.4_amd64.deb   the build's own package, made by cpack
#   kelvane-desktop_NEXT_amd64.deb    the same package with the program of version NEXT (built from
#                                     the same objects, only its version differs) and NEXT in its
#                                     control file
#
#   update_packages.sh <build dir> <next program> <next version> <out dir>
set -euo pipefail
build=$1
next_program=$2
next_version=$3
out=$4

rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out/cpack" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log" >&2; exit 1; }
current=$(ls "$out"/cpack/kelvane-desktop_*_amd64.deb)
cp "$current" "$out/"

tree=$out/next-tree
dpkg-deb -R "$current" "$tree"
install -m 0755 "$next_program" "$tree/usr/games/kelvane-desktop"
strip "$tree/usr/games/kelvane-desktop"
current_version=$(dpkg-deb -f "$current" Version)
sed -i "s/^Version: .*/Version: $next_version/" "$tree/DEBIAN/control"
sed -i "s/release version=\"$current_version\"/release version=\"$next_version\"/" \
  "$tree/usr/share/metainfo/org.kelvane.desktop.metainfo.xml"
(cd "$tree" && find usr -type f -exec md5sum {} + >DEBIAN/md5sums)
dpkg-deb --root-owner-group -Zgzip -b "$tree" "$out/kelvane-desktop_${next_version}_amd64.deb" >/dev/null
rm -rf "$tree" "$out/cpack"
ls "$out"/*.deb
