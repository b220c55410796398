#!/usr/bin/env bash
# Publishes the demo game twice into one root (stamp nga, then a changed game as stamp ngb), and
# checks the incremental publish on the disk (what was rewritten, the order of the renames under
# strace, a failed publish), then serves the root with nginx on 127.0.0.1 using the README's
# configuration and checks it over HTTP: the cache headers, content types and compression of each
# kind of path, the earlier stamp still served, and `kelvane-publish --check` against the server,
# sound and with damaged files.
# Usage: publish_nginx.sh KELVANE_PUBLISH DEMO_GAME README
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

publish=${1:?usage: publish_nginx.sh KELVANE_PUBLISH DEMO_GAME README}
demo_game=${2:?}
readme=${3:?}
[ -d "$demo_game/assets" ] || { echo "FAIL: $demo_game is not a game (build the demo_game target first)"; exit 1; }

work=$(mktemp -d /tmp/kelvane-publish-nginx-XXXXXX)
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
pass() { echo "ok: $*"; }
source "$here/nginx.sh"
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' INT TERM

root=$work/root
snapshot() { (cd "$root" && find . -type f -printf '%P %i %T@\n' | sort) >"$1"; }

# Stamp nga: the demo game as it is.
"$publish" --game "$demo_game" --out "$root" --build nga-build --stamp nga >"$work/publish-a.out" ||
  fail "publish of stamp nga: $(cat "$work/publish-a.out")"
snapshot "$work/files-a.txt"
cp "$root/version.json" "$work/version-a.json"

# Stamp ngb: one asset changed, one asset and one client file added.
cp -r "$demo_game" "$work/game-b"
changed=$(cd "$work/game-b/assets" && find . -type f -name '*.png' -printf '%P\n' | sort | sed -n 1p)
cp "$work/game-b/assets/$changed" "$work/changed-a"
printf 'changed' >>"$work/game-b/assets/$changed"
echo '{"added": true}' >"$work/game-b/assets/data/added.json"
echo 'release notes' >"$work/game-b/client/notes.txt"
strace -f -qq -e trace=rename,renameat,renameat2 -o "$work/strace.txt" \
  "$publish" --game "$work/game-b" --out "$root" --build ngb-build --stamp ngb >"$work/publish-b.out" ||
  fail "publish of stamp ngb: $(cat "$work/publish-b.out")"
cat "$work/publish-b.out"
snapshot "$work/files-b.txt"

# Nothing that existed with the same content was rewritten: same inode, same time.
rewritten=$(join "$work/files-a.txt" "$work/files-b.txt" | awk '$2 != $4 || $3 != $5 { print $1 }' | sort | tr '\n' ' ')
[ "$rewritten" = "assets/v1/$changed files.json version.json " ] ||
  fail "files replaced by the second publish: $rewritten (expected only assets/v1/$changed and the two listings)"
pass "second publish replaced only assets/v1/$changed, version.json and files.json; stamp nga's files untouched"

# The renames of the second publish: the listings last, version.json before files.json.
grep -E 'rename(at2?)?\(' "$work/strace.txt" | grep -v ' = -1 ' |
  sed -E 's/.*rename(at2?)?\(([^"]*)?"[^"]*", ([^"]*)?"([^"]*)".*/\4/' >"$work/renamed.txt"
[ "$(tail -n 2 "$work/renamed.txt" | sed "s|^$root/||" | tr '\n' ' ')" = "version.json files.json " ] ||
  fail "the last renames are not version.json then files.json: $(tail -n 3 "$work/renamed.txt")"
index_line=$(grep -n "/assets/v1/s.ngb/manifest/index.json$" "$work/renamed.txt" | cut -d: -f1)
last_stamped=$(grep -n "/assets/v1/s.ngb/" "$work/renamed.txt" | tail -n 1 | cut -d: -f1)
[ -n "$index_line" ] && [ "$index_line" = "$last_stamped" ] || fail "stamp ngb's index is not its last file"
echo "renames of the second publish ($(wc -l <"$work/renamed.txt") in all), the last four:"
tail -n 4 "$work/renamed.txt" | sed 's/^/  /'
pass "strace: stamp ngb's index after its files, then version.json, then files.json"

# A publish that fails (an asset that is a dangling link) leaves players where they are.
cp -r "$work/game-b" "$work/game-c"
ln -s missing.png "$work/game-c/assets/missing.png"
if "$publish" --game "$work/game-c" --out "$root" --stamp ngc >"$work/publish-c.out" 2>&1; then
  fail "a publish with a missing asset succeeded"
fi
grep -q 'nowhere' "$work/publish-c.out" || fail "the failed publish says: $(cat "$work/publish-c.out")"
snapshot "$work/files-c.txt"
cmp -s "$work/files-b.txt" "$work/files-c.txt" || fail "the failed publish changed the root"
pass "a failed publish leaves the root as it was"

nginx_root_conf "$readme"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'; }
port=$(free_port)
start_nginx "$root" "127.0.0.1:$port"
origin=http://127.0.0.1:$port

# head PATH [ACCEPT_ENCODING]: the response head, lower-case names.
head_of() { curl -sS -D - -o /dev/null -H "Accept-Encoding: ${2:-identity}" "$origin$1" | tr -d '\r' | tr 'A-Z' 'a-z'; }
expect_header() {
  local path=$1 header=$2 value=$3 encoding=${4:-identity} got
  got=$(head_of "$path" "$encoding")
  grep -qxF "$header: $value" <<<"$got" ||
    fail "$path (accept-encoding $encoding): no '$header: $value' in $(tr '\n' '|' <<<"$got")"
}
no_header() {
  local got
  got=$(head_of "$1" "${3:-identity}")
  ! grep -q "^$2:" <<<"$got" || fail "$1: unexpected $2 header"
}
shard=$(cd "$root/assets/v1/s.ngb/manifest" && ls | grep -v '^index.json$' | sed -n 's/\.json$//; 1p')
level=$(cd "$root/assets/v1/s.ngb" && find . -path ./manifest -prune -o -name '*.json' -size +2k -printf '%P\n' | sed -n 1p)
[ -n "$level" ] || fail "the demo has no JSON asset large enough to be compressed"
wav=$(cd "$root/assets/v1/s.ngb" && find . -name '*.wav' -printf '%P\n' | sed -n 1p)
revalidate="no-cache"
immutable="public, max-age=31536000, immutable"
expect_header /version.json cache-control "$revalidate"
expect_header /version.json content-type "application/json; charset=utf-8"
expect_header /files.json cache-control "$revalidate"
expect_header /assets/v1/s.ngb/manifest/index.json cache-control "$revalidate"
expect_header "/assets/v1/s.ngb/manifest/$shard.json" cache-control "$immutable"
expect_header "/assets/v1/s.ngb/$level" content-encoding gzip gzip
expect_header "/assets/v1/s.ngb/$level" content-type "application/json; charset=utf-8"
expect_header "/assets/v1/s.ngb/$changed" cache-control "$immutable"
expect_header "/assets/v1/s.ngb/$changed" content-type image/png
no_header "/assets/v1/s.ngb/$changed" content-encoding gzip
expect_header "/assets/v1/s.ngb/$wav" content-type audio/wav
expect_header "/assets/v1/$changed" cache-control "$revalidate"
expect_header /index.html cache-control "$revalidate"
expect_header /index.html content-type "text/html; charset=utf-8"
expect_header /js/main.js content-type "text/javascript; charset=utf-8"
expect_header /js/main.js content-encoding gzip gzip
expect_header /fonts/kelvane-sans.woff content-type font/woff
etag=$(head_of /version.json | sed -n 's/^etag: //p')
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $etag" "$origin/version.json")" = 304 ] ||
  fail "/version.json is not revalidated with its ETag"
pass "cache headers: listings, index, client files and unstamped URLs no-cache; stamped files and shards immutable; gzip for text only; types by extension"

curl -sf -o "$work/served-a" "$origin/assets/v1/s.nga/$changed" && cmp -s "$work/served-a" "$work/changed-a" ||
  fail "stamp nga's $changed is not served with stamp nga's bytes"
grep -q '"stamp":"nga"' <<<"$(curl -sf "$origin/assets/v1/s.nga/manifest/index.json")" || fail "stamp nga's index is gone"
cmp -s <(curl -sf "$origin/assets/v1/s.ngb/$changed") "$work/game-b/assets/$changed" || fail "stamp ngb's $changed"
pass "stamp nga's paths still serve its bytes beside stamp ngb"

"$publish" --check "$origin/" --jobs 6 >"$work/check.out" 2>&1 || fail "--check of the sound root: $(cat "$work/check.out")"
cat "$work/check.out"
grep -q 'stamp ngb: 0 bad$' "$work/check.out" || fail "--check printed: $(cat "$work/check.out")"
pass "--check against nginx: every file sound"

# Damage two files on the server: one changed in place (same size), one gone.
damaged=assets/v1/s.ngb/$wav
python3 - "$root/$damaged" <<'PY'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
data[len(data) // 2] ^= 0xFF
# Through a new file, so that the other names linked to the same content keep it.
open(path + ".new", "wb").write(data)
PY
mv "$root/$damaged.new" "$root/$damaged"
rm "$root/css/demo.css"
status=0
"$publish" --check "$origin" >"$work/check-bad.out" 2>&1 || status=$?
cat "$work/check-bad.out"
[ "$status" = 1 ] || fail "--check with damaged files exited $status"
grep -q "^bad: /$damaged: digest " "$work/check-bad.out" || fail "--check does not name /$damaged"
grep -q "^bad: /css/demo.css: HTTP 404$" "$work/check-bad.out" || fail "--check does not name /css/demo.css"
[ "$(grep -c '^bad: ' "$work/check-bad.out")" = 2 ] || fail "--check names other files as bad"
pass "--check names the changed and the missing file and exits 1"
echo "publish_nginx: all passed"
