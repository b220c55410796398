#!/usr/bin/env bash
# The package target refuses a game server origin that is not https unless the build says it makes
# a development package: cpack on the dev build's configuration, once with the development flag
# taken away (refused, no package), once with an https origin and no flag (packaged).
#
#   package_origin.sh <build dir>
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/kelvane-package-origin.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

grep -q '^set(CPACK_KELVANE_DEVELOPMENT_PACKAGE "ON")$' "$build/CPackConfig.cmake" ||
  fail "the dev build does not say it makes a development package"

status=0
cpack --config "$build/CPackConfig.cmake" -B "$work/refused" -D CPACK_KELVANE_DEVELOPMENT_PACKAGE=OFF \
  >"$work/refused.log" 2>&1 || status=$?
[ "$status" != 0 ] || fail "cpack packaged an http origin without the development flag"
grep -q "refusing to package a program whose game server origin" "$work/refused.log" ||
  fail "cpack failed for another reason: $(tail -n 20 "$work/refused.log")"
[ -z "$(find "$work/refused" -name '*.deb' 2>/dev/null)" ] || fail "a package was made"
echo "ok: without the development flag cpack refuses the http origin: $(grep -A2 refusing "$work/refused.log" | tr -s " \n" " ")"

cpack --config "$build/CPackConfig.cmake" -B "$work/https" -G TGZ -D CPACK_KELVANE_DEVELOPMENT_PACKAGE=OFF \
  -D CPACK_KELVANE_SERVER_ORIGIN=https://play.kelvane.example >"$work/https.log" 2>&1 ||
  fail "an https origin was refused: $(tail -n 20 "$work/https.log")"
[ -n "$(find "$work/https" -maxdepth 1 -name '*.tar.gz')" ] || fail "no package for the https origin"
echo "ok: an https origin is packaged without the flag"
