#!/usr/bin/env bash
# The production path: a program built for https://localhost:PORT against nginx with TLS (and
# HTTP/2) on 127.0.0.1:PORT, which serves the published demo root and passes /api/ and the
# WebSocket /ws to the dev server. The test makes its own certificate authority with openssl and
# trusts it only inside a mount namespace of its own, where a bundle holding the system's
# authorities and the test's is mounted over /etc/ssl/certs/ca-certificates.crt, the file both
# libcurl (the program's fetcher) and GnuTLS (the web view's network stack) read. Nothing outside
# the namespace changes, and the mount goes with it.
#
#   https_test.sh <kelvane-desktop-https> <kelvane-devserver> <demo root> <port>
#
# 1. trusted certificate for localhost: the demo game loads, its checks pass, the WebSocket echo
#    works over wss:, and nginx logged the downloads, the API calls and the update feed over TLS
#    and HTTP/2;
# 2. a certificate of the trusted authority for another name, then 3. a certificate for localhost
#    from an unknown authority: the game comes from the cache, nothing passes nginx (neither the
#    fetcher's requests nor the page's WebSocket), and desktop.log names the TLS failure;
# 4. the unknown authority with no cache: the offline page.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bundle_path=/etc/ssl/certs/ca-certificates.crt

case "${1:-}" in
  --on-display) shift ;;
  --private-trust)
    shift
    exec timeout 400 "$here/../../scripts/with-display" "$0" --on-display "$@"
    ;;
  *)
    if [ "$(id -u)" != 0 ]; then
      # Under CI, which runs as root, a skip would hide the test.
      if [ "${CI:-}" = true ]; then
        echo "FAIL: CI=true, and the https test cannot run: it trusts its certificate authority in a mount namespace of its own, which needs root" >&2
        exit 1
      fi
      echo "SKIP: the https test trusts its certificate authority in a mount namespace of its own, which needs root"
      exit 77
    fi
    exec unshare --mount --propagation private "$0" --private-trust "$@"
    ;;
esac
program=$1
devserver_bin=$2
demo_root=$(cd "$3" && pwd)
port=$4
origin=https://localhost:$port

scenario=https
test_name=kelvane-e2e-https
source "$here/lib.sh"

nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || fail "nginx not found (Debian package nginx-light)"
[ -f "$demo_root/version.json" ] || fail "$demo_root/version.json missing (build the demo_game target first)"
nginx=""
trust_mounted=0
cleanup() {
  # Before stop_app_and_server, whose wait would otherwise wait for nginx too.
  [ -z "$nginx" ] || kill "$nginx" 2>/dev/null || true
  stop_app_and_server
  [ "$trust_mounted" = 0 ] || umount "$bundle_path" || true
  remove_work
}

# --- the test's certificate authorities and the server certificates ---------------------------
pki=$work/pki
mkdir -p "$pki"
make_authority() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=$2" -keyout "$pki/$1.key" -out "$pki/$1.crt" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
# A server certificate for the DNS name $3, signed by the authority $2.
make_server_certificate() {
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$3" \
    -keyout "$pki/$1.key" -out "$pki/$1.csr" 2>/dev/null
  printf 'subjectAltName=DNS:%s\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
    "$3" >"$pki/$1.ext"
  openssl x509 -req -in "$pki/$1.csr" -CA "$pki/$2.crt" -CAkey "$pki/$2.key" -CAcreateserial -days 2 \
    -extfile "$pki/$1.ext" -out "$pki/$1.crt" 2>/dev/null
}
make_authority test-ca "Kelvane test authority"
make_authority stranger-ca "Unknown test authority"
make_server_certificate good test-ca localhost
make_server_certificate other-name test-ca elsewhere.kelvane.test
make_server_certificate unknown-authority stranger-ca localhost

cat "$bundle_path" "$pki/test-ca.crt" >"$pki/bundle.crt"
mount --bind "$pki/bundle.crt" "$bundle_path" || fail "cannot mount the test's trust bundle"
trust_mounted=1
pass "test authority trusted inside the test's mount namespace only"

# --- the dev server and nginx -------------------------------------------------------------------
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
devport=$(free_port)
server=http://127.0.0.1:$devport
"$devserver_bin" --root "$demo_root" --host 127.0.0.1 --port "$devport" >"$work/devserver.log" 2>&1 &
devserver=$!
wait_for 10 curl -s -o /dev/null "$server/__control/state" || fail "the dev server did not start: $(cat "$work/devserver.log")"

mkdir -p "$work/nginx"
# Starts nginx on the origin's port with the certificate $1; its access log starts empty.
start_nginx() {
  local certificate=$1
  stop_nginx
  : >"$work/nginx/access.log"
  : >"$work/nginx/error.log"
  cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log info;
events { worker_connections 256; }
http {
  log_format tls '\$request_method \$request_uri \$status \$server_protocol \$ssl_protocol';
  access_log $work/nginx/access.log tls;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port ssl http2;
    server_name localhost;
    ssl_certificate $pki/$certificate.crt;
    ssl_certificate_key $pki/$certificate.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $demo_root;
    location /api/ {
      proxy_pass http://127.0.0.1:$devport;
    }
    location = /ws {
      proxy_pass http://127.0.0.1:$devport;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection upgrade;
      proxy_read_timeout 60s;
    }
  }
}
EOF
  "$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
  nginx=$!
  wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null ||
    fail "nginx did not start on 127.0.0.1:$port: $(cat "$work/nginx/error.log")"
}
stop_nginx() {
  [ -n "$nginx" ] || return 0
  kill "$nginx" 2>/dev/null || true
  wait "$nginx" 2>/dev/null || true
  nginx=""
}

# --- the program --------------------------------------------------------------------------------
# The program without the seed beside it: the client build and the assets all come over TLS.
mkdir -p "$work/unseeded/bin"
cp "$program" "$work/unseeded/bin/kelvane-desktop"
start_app() { start_program "$work/unseeded/bin/kelvane-desktop"; }

reports() { curl -sf "$server/__control/requests" | python3 -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin) if r["method"] == "POST" and r["target"] == "/api/report"))'; }
report_count_above() { [ "$(reports 2>/dev/null || echo 0)" -gt "$1" ]; }

# The page's newest report: every check passed and the WebSocket echo came over wss: from the
# origin. Prints the WebSocket check's detail.
check_report() {
  curl -sf "$server/__control/requests" >"$work/requests.json"
  python3 - "$work/requests.json" "$origin" <<'PY'
import json, sys
requests = json.load(open(sys.argv[1]))
report = json.loads([r for r in requests if r["target"] == "/api/report"][-1]["body"])
failed = {name: c["detail"] for name, c in report["checks"].items() if not c["ok"]}
if failed or not report.get("ready"):
    sys.exit("checks failed: %s" % json.dumps(failed))
socket = report["checks"]["websocket"]["detail"]
expected = "wss://" + sys.argv[2].removeprefix("https://") + "/ws: echo"
if not socket.startswith(expected):
    sys.exit("the WebSocket check was not an echo over %s: %s" % (expected, socket))
print(socket)
PY
}

# What nginx served: the listings, client files, assets and API calls over TLS 1.2 or 1.3 and
# HTTP/2, the update feed looked up at the origin, and the WebSocket upgraded over TLS.
check_access_log() {
  python3 - "$work/nginx/access.log" <<'PY'
import sys
lines = [line.split() for line in open(sys.argv[1])]
def served(test):
    return [l for l in lines if test(l[0], l[1])]
groups = {
    "listing": served(lambda m, u: u in ("/files.json", "/version.json")),
    "client file": served(lambda m, u: u.endswith((".js", ".css", ".html"))),
    "asset": served(lambda m, u: u.startswith("/assets/v1/") and "/manifest/" not in u),
    "API call": served(lambda m, u: u.startswith("/api/")),
    "update feed": served(lambda m, u: u == "/desktop/latest.json"),
}
problems = [f"no {name} in the access log" for name, seen in groups.items() if not seen]
for name, seen in groups.items():
    for method, uri, status, protocol, tls in seen:
        if protocol != "HTTP/2.0" or tls not in ("TLSv1.2", "TLSv1.3"):
            problems.append(f"{name} {method} {uri} over {protocol} {tls}")
sockets = served(lambda m, u: u == "/ws")
if not any(status == "101" and tls in ("TLSv1.2", "TLSv1.3") for _, _, status, _, tls in sockets):
    problems.append("no WebSocket upgrade over TLS: %s" % sockets)
if problems:
    sys.exit("\n".join(problems))
print(", ".join(f"{len(seen)} {name}" for name, seen in groups.items()) + f", {len(sockets)} WebSocket")
PY
}

# The mark of the page's WebSocket check in its panel of start-up checks: "passed" for a green
# tick, "failed" for a red cross.
websocket_mark() {
  local r g
  read -r r g <<<"$(convert "$work/window.png" -crop 16x16+859+537 +repage \
    -format '%[fx:int(255*maxima.r)] %[fx:int(255*maxima.g)]' info:)"
  if [ "$g" -gt 180 ] && [ "$r" -lt 150 ]; then echo passed
  elif [ "$r" -gt 200 ] && [ "$g" -lt 150 ]; then echo failed
  else echo "unknown (red $r, green $g)"; fi
}
websocket_failed() { window_picture && [ "$(websocket_mark)" = failed ]; }
scene_with_websocket_tick() { scene_shown && [ "$(websocket_mark)" = passed ]; }
close_program() {
  close_with_keys
  wait_app_exit 15
}

# The program refuses a server whose certificate is $1: the game from the cache, no request past
# TLS, and desktop.log names the failure matching $2.
refused_with_cache() {
  local certificate=$1 failure=$2
  start_nginx "$certificate"
  curl -sf -X DELETE "$server/__control/requests" >/dev/null
  start_app
  wait_for 30 has_window || fail "no window"
  wait_for 30 scene_shown || fail "the cached game did not appear (colour $(colour_at 420 200))"
  cp "$work/window.png" "/tmp/kelvane-e2e-https-$certificate.png"
  # The page's WebSocket check gives up within 8 s; its mark shows how it ended.
  wait_for 12 websocket_failed ||
    fail "the page's WebSocket check did not fail: $(websocket_mark)"
  cp "$work/window.png" "/tmp/kelvane-e2e-https-$certificate.png"
  local refused
  refused=$(grep -m 1 -E "^WARN client: cannot check for a new build \(.*$failure" "$data/desktop.log" || true)
  [ -n "$refused" ] || fail "no log line naming the TLS failure: $(cat "$data/desktop.log")"
  [ ! -s "$work/nginx/access.log" ] || fail "requests passed the certificate: $(cat "$work/nginx/access.log")"
  local handshakes
  handshakes=$(grep -c 'SSL_do_handshake() failed\|while SSL handshaking\|closed connection in SSL handshake' "$work/nginx/error.log" || true)
  [ "$handshakes" -gt 0 ] || fail "nginx saw no refused handshake: $(cat "$work/nginx/error.log")"
  [ "$(curl -sf "$server/__control/requests")" = "[]" ] || fail "the dev server was reached: $(curl -sf "$server/__control/requests")"
  pass "$certificate: the game came from the cache, its wss: WebSocket failed, nothing passed TLS ($handshakes handshakes refused); log: $refused"
  close_program
}

# 1. The trusted certificate.
start_nginx good
start_app
wait_for 30 has_window || fail "no window"
wait_for 120 report_count_above 0 || fail "the game sent no report"
socket=$(check_report) || fail "the game's checks did not all pass"
pass "the demo game's checks all pass; WebSocket: $socket"
# The report is sent once every check has settled; the window shows the outcome soon after.
wait_for 10 scene_with_websocket_tick ||
  fail "the window does not show the game's scene (colour $(colour_at 420 200)) with the panel's WebSocket mark (at 859,537) a tick: $(websocket_mark)"
cp "$work/window.png" /tmp/kelvane-e2e-https.png
pass "the window shows the game (screenshot /tmp/kelvane-e2e-https.png)"
[ "$(head -n 1 "$data/desktop.log")" = "INFO Kelvane desktop 0.1.4 starting; server $origin" ] ||
  fail "first log line: $(head -n 1 "$data/desktop.log")"
grep -q '^INFO client: now on build ' "$data/desktop.log" || fail "the client build was not downloaded: $(cat "$data/desktop.log")"
served=$(check_access_log) || fail "nginx's access log: $served"
pass "over TLS and HTTP/2: $served"
close_program

# 2 and 3. Certificates the program must refuse, with the game in the cache.
refused_with_cache other-name "no alternative certificate subject name matches target host name 'localhost'"
refused_with_cache unknown-authority "SSL certificate problem: unable to get local issuer certificate"

# 4. The unknown authority and nothing in the cache: the offline page.
export XDG_DATA_HOME=$work/empty-data
data=$XDG_DATA_HOME/org.kelvane.desktop
: >"$work/nginx/access.log"
start_app
wait_for 30 has_window || fail "no window"
wait_for 30 dark_page_shown || fail "the offline page did not appear"
cp "$work/window.png" /tmp/kelvane-e2e-https-offline.png
grep -q -E "^WARN client: cannot check for a new build \(.*unable to get local issuer certificate" "$data/desktop.log" ||
  fail "no log line naming the TLS failure: $(cat "$data/desktop.log")"
[ ! -s "$work/nginx/access.log" ] || fail "requests passed the certificate: $(cat "$work/nginx/access.log")"
pass "unknown authority, empty cache: the offline page (screenshot /tmp/kelvane-e2e-https-offline.png)"
close_program
