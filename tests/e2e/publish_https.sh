#!/usr/bin/env bash
# `kelvane-publish --check` against a published root served over TLS by nginx on 127.0.0.1, with a
# certificate of the test's own authority, trusted only inside a mount namespace of the test (a copy
# of the system bundle with the authority added is mounted over /etc/ssl/certs/ca-certificates.crt).
#
# 1. the root over https passes, and a redirect to another https address is followed;
# 2. a redirect from the https root to http is not followed: the check fails, naming the address,
#    and the plain-text server is never asked;
# 3. text the server chose (the build's name) reaches the terminal with its control characters,
#    C1 controls and bidirectional overrides escaped.
#
#   publish_https.sh <kelvane-publish> <published root>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bundle_path=/etc/ssl/certs/ca-certificates.crt

if [ "${1:-}" != --private-trust ]; then
  if [ "$(id -u)" != 0 ]; then
    if [ "${CI:-}" = true ]; then
      echo "FAIL: CI=true, and the test needs root for its mount namespace" >&2
      exit 1
    fi
    echo "skipped: the test trusts its certificate authority in a mount namespace of its own, which needs root"
    exit 77
  fi
  exec unshare --mount --propagation private "$0" --private-trust "$@"
fi
shift
publish=$1
published_root=$(cd "$2" && pwd)
[ -f "$published_root/version.json" ] || { echo "FAIL: $published_root is not a published root" >&2; exit 1; }

work=$(mktemp -d /tmp/kelvane-publish-https.XXXXXX)
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
nginx=""
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
pass() { echo "ok: $*"; }
stop_nginx() {
  if [ -n "$nginx" ]; then
    kill "$nginx" 2>/dev/null || true
    wait "$nginx" 2>/dev/null || true
    nginx=""
  fi
}
cleanup() {
  stop_nginx
  umount "$bundle_path" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' INT TERM

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Kelvane publish test" \
  -keyout "$work/ca.key" -out "$work/ca.crt" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/server.ext" -out "$work/server.crt" 2>/dev/null
cat "$bundle_path" "$work/ca.crt" >"$work/bundle.crt"
mount --bind "$work/bundle.crt" "$bundle_path" || fail "cannot mount the test's trust bundle"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
tls_port=$(free_port)
plain_port=$(free_port)
root=$work/root
cp -a "$published_root" "$root"

# Serves $root over TLS on tls_port and in plain text on plain_port; $1 holds more locations of the
# TLS server. Each server logs to an access log of its own, emptied here; the plain server's holds
# the probe that found it ready, which plain_requests leaves out.
start_nginx() {
  stop_nginx
  mkdir -p "$work/nginx"
  : >"$work/nginx/tls.log"
  : >"$work/nginx/plain.log"
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 256; }
http {
  log_format requests '\$request_method \$request_uri \$status';
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$tls_port ssl;
    server_name localhost;
    ssl_certificate $work/server.crt;
    ssl_certificate_key $work/server.key;
    access_log $work/nginx/tls.log requests;
    root $root;
$1
  }
  server {
    listen 127.0.0.1:$plain_port;
    access_log $work/nginx/plain.log requests;
    root $root;
  }
}
CONF
  "$nginx_bin" -t -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" >"$work/nginx/test.log" 2>&1 ||
    fail "nginx refuses the configuration: $(cat "$work/nginx/test.log")"
  "$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
  nginx=$!
  local tries
  for tries in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$plain_port/ready-probe" && return 0
    kill -0 "$nginx" 2>/dev/null || break
    sleep 0.1
  done
  fail "nginx did not start: $(cat "$work/nginx/error.log" 2>/dev/null)"
}

plain_requests() { grep -v ' /ready-probe ' "$work/nginx/plain.log" || true; }

https_root=https://localhost:$tls_port
# Runs the check; its standard output and error are kept in $work/check.out and $work/check.err.
check() {
  local status=0
  "$publish" --check "$https_root" --jobs 4 >"$work/check.out" 2>"$work/check.err" || status=$?
  return "$status"
}

# 1. Sound, and an https redirect is followed.
start_nginx "    location = /version.json { return 302 $https_root/moved/version.json; }
    location = /moved/version.json { alias $root/version.json; }"
check || fail "the sound root over https: $(cat "$work/check.out" "$work/check.err")"
grep -q '^GET /moved/version.json 200$' "$work/nginx/tls.log" || fail "the https redirect was not followed"
[ -z "$(plain_requests)" ] || fail "the plain server was asked: $(plain_requests)"
pass "over https the root passes and a redirect to https is followed: $(tail -n 1 "$work/check.out")"

# 2. A redirect from the https root to http.
start_nginx "    location = /version.json { return 302 http://127.0.0.1:$plain_port/version.json; }"
if check; then
  fail "the check passed although /version.json leads to http"
fi
grep -qF "kelvane-publish: /version.json: redirected to http://127.0.0.1:$plain_port/version.json: from an https address only https is followed" \
  "$work/check.err" || fail "the refusal does not say why: $(cat "$work/check.err")"
grep -q '^GET /version.json 302$' "$work/nginx/tls.log" || fail "the https server was not asked"
[ -z "$(plain_requests)" ] || fail "the plain server was asked: $(plain_requests)"
pass "a redirect to http is refused without asking the plain server: $(cat "$work/check.err")"

# 3. The build's name holds an escape sequence that would set the terminal's title, a C1 control
#    (CSI) and a right-to-left override.
python3 - "$root/files.json" <<'PY'
import json, sys
path = sys.argv[1]
listing = json.load(open(path))
listing["build"] = "b\u001b]0;owned\u0007\u009b31m\u202eevil"
json.dump(listing, open(path, "w"))
PY
start_nginx ""
check || fail "the root with a strange build name: $(cat "$work/check.out" "$work/check.err")"
grep -qF 'of build b\x1b]0;owned\x07\xc2\x9b31m\xe2\x80\xaeevil, stamp' "$work/check.out" ||
  fail "the build's name is not shown escaped: $(cat -v "$work/check.out")"
if LC_ALL=C grep -qP '[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]|\xe2\x80[\xaa-\xae]|\xe2\x81[\xa6-\xa9]' "$work/check.out" "$work/check.err"; then
  fail "control characters reached the output: $(cat -v "$work/check.out")"
fi
pass "the server's text is escaped: $(tail -n 1 "$work/check.out")"
