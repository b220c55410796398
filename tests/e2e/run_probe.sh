#!/usr/bin/env bash
# Runs the web view probe on one page under a display of its own, with fresh page storage and a
# plain HTTP server on 127.0.0.1 for addresses outside the program ("{port}" in the page's query
# names its port).
#   run_probe.sh <probe> <page>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
probe=$1
page=$2
work=$(mktemp -d /tmp/kelvane-probe.XXXXXX)
server=""
cleanup() {
  [ -z "$server" ] || { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

python3 -u -m http.server --bind 127.0.0.1 --directory "$here/pages" 0 >"$work/http.log" 2>&1 &
server=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$work/http.log" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "run_probe: the HTTP server did not start" >&2; cat "$work/http.log" >&2; exit 1; }

timeout 120 "$here/../../scripts/with-display" "$probe" "$here/pages" "${page//\{port\}/$port}" "$work/storage"
