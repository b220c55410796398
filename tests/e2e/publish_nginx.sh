#!/usr/bin/env bash
# Serves a published document root with nginx on 127.0.0.1 and checks, over HTTP, that what the
# listings name is what the server sends: every client file of /files.json, the manifest index and
# its shards, and every asset of the manifest under its stamped and its unstamped URL.
# Usage: publish_nginx.sh DOCUMENT_ROOT
set -euo pipefail

root=${1:?usage: publish_nginx.sh DOCUMENT_ROOT}
[ -f "$root/files.json" ] || { echo "FAIL: $root/files.json missing (build the demo_game target first)"; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "FAIL: nginx not found (Debian package nginx-light)"; exit 1; }

work=$(mktemp -d /tmp/kelvane-nginx-XXXXXX)
nginx_pid=""
stop_nginx() {
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_nginx EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

start_nginx() {
  local port=$1
  cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes 1;
user root;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 64; }
http {
  access_log $work/access.log;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  types { application/json json; text/html html; image/png png; audio/wav wav; font/woff woff; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $root;
  }
}
EOF
  "$nginx_bin" -p "$work" -e "$work/error.log" -c "$work/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 50); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/files.json"; then return 0; fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  stop_nginx_only
  return 1
}

stop_nginx_only() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}

# A port that was free a moment ago can be taken by the time nginx binds it: try a few.
origin=""
for _ in 1 2 3; do
  port=$(free_port)
  if start_nginx "$port"; then origin="http://127.0.0.1:$port"; break; fi
done
[ -n "$origin" ] || { echo "FAIL: nginx did not start"; cat "$work/error.log" 2>/dev/null; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Fetches every "URL-path<TAB>blob" line of $1 in one curl run, then compares the blob name of
# each body (first 32 hex characters of its SHA-256) with the listed one. Sets `compared`.
fetch_and_compare() {
  local list=$1 dir="$work/fetch" n=0 url_path blob rest got
  rm -rf "$dir"
  mkdir -p "$dir"
  : >"$work/curl.cfg"
  while IFS=$'\t' read -r url_path blob rest; do
    n=$((n + 1))
    printf 'url = "%s%s"\noutput = "%s/%d"\n' "$origin" "$url_path" "$dir" "$n" >>"$work/curl.cfg"
  done <"$list"
  curl -sf -K "$work/curl.cfg" || true
  (cd "$dir" && find . -type f -exec sha256sum {} +) | awk '{ sub("^\\./", "", $2); print $2 "\t" substr($1, 1, 32) }' >"$work/sums.tsv"
  declare -A sums=()
  while IFS=$'\t' read -r n got; do sums[$n]=$got; done <"$work/sums.tsv"
  n=0
  while IFS=$'\t' read -r url_path blob rest; do
    n=$((n + 1))
    got=${sums[$n]:-missing}
    [ "$got" = "$blob" ] || fail "$url_path: digest $got, listed $blob"
  done <"$list"
  compared=$n
}

curl -sf -o "$work/files.json" "$origin/files.json" || { echo "FAIL: GET /files.json"; exit 1; }
curl -sf -o "$work/version.json" "$origin/version.json" || { echo "FAIL: GET /version.json"; exit 1; }
stamp=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["assets"])' "$work/version.json")
manifest="/assets/v1/s.$stamp/manifest"
curl -sf -o "$work/index.json" "$origin$manifest/index.json" || { echo "FAIL: GET $manifest/index.json"; exit 1; }

# Client files and shards, as URL paths with the blob each must have.
python3 - "$work" "$stamp" <<'EOF' || fail "the listings are not what the publisher writes"
import json, sys, urllib.parse
work, stamp = sys.argv[1], sys.argv[2]
listing = json.load(open(f"{work}/files.json"))
with open(f"{work}/client.tsv", "w") as out:
    for path, (blob, size) in sorted(listing["files"].items()):
        out.write(f"/{urllib.parse.quote(path)}\t{blob}\n")
index = json.load(open(f"{work}/index.json"))
assert index["format"] == 1 and index["stamp"] == stamp and len(index["shards"]) == 256, "index"
with open(f"{work}/shards.tsv", "w") as out:
    for slot, name in enumerate(index["shards"]):
        if name:
            out.write(f"/assets/v1/s.{stamp}/manifest/{name}.json\t{name}\t{slot}\n")
EOF
[ -s "$work/client.tsv" ] || fail "/files.json lists no files"
fetch_and_compare "$work/client.tsv"
client_count=$compared
fetch_and_compare "$work/shards.tsv"
shard_count=$compared

# Every asset of every shard (each in the slot its path hashes to), under both URL forms.
python3 - "$work" "$stamp" <<'EOF' || fail "a shard is unreadable or holds a path of another slot"
import json, sys, urllib.parse
work, stamp = sys.argv[1], sys.argv[2]
with open(f"{work}/shards.tsv") as shards, open(f"{work}/assets.tsv", "w") as out:
    for n, line in enumerate(shards, 1):
        url, name, slot = line.rstrip("\n").split("\t")
        for path, (blob, size) in sorted(json.load(open(f"{work}/fetch/{n}"))["files"].items()):
            h = 0x811C9DC5
            for byte in path.encode():
                h = ((h ^ byte) * 0x01000193) & 0xFFFFFFFF
            assert h & 0xFF == int(slot), path
            quoted = urllib.parse.quote(path)
            out.write(f"/assets/v1/s.{stamp}/{quoted}\t{blob}\n/assets/v1/{quoted}\t{blob}\n")
EOF
[ -s "$work/assets.tsv" ] || fail "the manifest lists no assets"
fetch_and_compare "$work/assets.tsv"
asset_urls=$compared

echo "fetched from $origin: $client_count client files, $shard_count shards, $asset_urls asset URLs"
if [ "$failures" -gt 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "publish_nginx: all digests match"
