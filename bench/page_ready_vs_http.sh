#!/usr/bin/env bash
# BENCH page_ready_vs_http: process start to the instant the demo game reports itself ready, the
# program with a warm cache against the minimal WebKitGTK program loading the same demo over HTTP
# from nginx on 127.0.0.1 (API and WebSocket passed on to the dev server), medians of rounds. Also
# prints the CPU time each UI process had used when the report arrived, the load average, as the
# wall times of a loaded machine say little on their own, and a table of when each check and each
# resource of the page started and how long it took, from the page's own reports.
# BENCH page_ready_vs_bare_scheme: the program against the same minimal program serving the demo
# from memory through the kelvane scheme, the least any program can do on that path; what the
# program itself adds to WebKit's scheme path.
# BENCH_KEEP_REPORTS=DIR copies the rounds' reports (the demo's /api/report bodies) into DIR.
set -euo pipefail
source "$(dirname "$0")/window/lib.sh"
bench_on_display "$@"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/html html; text/javascript js; text/css css; application/json json; image/png png; audio/wav wav; font/woff woff; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $build/demo/root;
    location /api/ { proxy_pass $server; }
    location /media-ready/ { alias $work/media/client/; }
    location /ws { proxy_pass $server; proxy_http_version 1.1; proxy_set_header Upgrade \$http_upgrade; proxy_set_header Connection upgrade; }
  }
}
CONF
nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
nginx=$!
trap 'kill $nginx 2>/dev/null || true; bench_stop' EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/index.html" && break
  sleep 0.05
done

time_to_report "$program" && stop_running # warms the cache

# What WebKit's media player costs a custom scheme (bench/window/media_ready.html): an <audio>
# element's time to canplaythrough for a WAV given by its address and as a data: URL, over HTTP
# and through the scheme; prints the medians.
mkdir -p "$work/media/client" "$work/media/assets"
cp "$root/bench/window/media_ready.html" "$work/media/client/index.html"
cp "$root/bench/window/media_ready.js" "$work/media/client/"
cp "$build/demo/game/assets/sounds/sfx/magic-1.wav" "$work/media/client/sound.wav"
cp "$build/demo/game/assets/sounds/sfx/magic-1.wav" "$work/media/assets/sound.wav"
media_times() {
  local kind=$1
  shift
  curl -sf -X DELETE "$server/__control/requests" >/dev/null
  time_to_report "$baseline" --sandbox --data-dir "$work/web-media-$kind" "$@"
  curl -sf "$server/__control/requests" | python3 -c '
import json, statistics, sys
media = json.loads([r for r in json.load(sys.stdin) if r["target"] == "/api/report"][-1]["body"])["media"]
print(" ".join(str(statistics.median(v)) if all(isinstance(t, int) for t in v) else "|".join(map(str, v)) for v in media.values()))'
  stop_running
}
read -r media_http_address media_http_data < <(media_times http http "http://127.0.0.1:$port/media-ready/")
read -r media_scheme_address media_scheme_data < <(media_times scheme scheme "$work/media" "$server")
# Every round starts each program with WebKit's website data and cache of its own, fresh: the
# program's cache of the game stays warm, no HTTP cache or storage of WebKit's survives a round.
# Both run WebKit's web-process sandbox. Times come from the page's own clock (time_to_ready).
webview=$XDG_DATA_HOME/org.kelvane.desktop/webview
mkdir -p "$work/reports"
: >"$work/program" && : >"$work/http" && : >"$work/scheme"
: >"$work/program_cpu" && : >"$work/http_cpu" && : >"$work/scheme_cpu"
for round in $(seq "$rounds"); do
  rm -rf "$webview"
  time_to_ready "$work/reports/program-$round.json" "$program" && echo "$elapsed_ms" >>"$work/program" &&
    cpu_ms "$running" >>"$work/program_cpu" && stop_running
  time_to_ready "$work/reports/http-$round.json" "$baseline" --sandbox --data-dir "$work/web-http-$round" \
    http "http://127.0.0.1:$port/" && echo "$elapsed_ms" >>"$work/http" && cpu_ms "$running" >>"$work/http_cpu" &&
    stop_running
  time_to_ready "$work/reports/scheme-$round.json" "$baseline" --sandbox --data-dir "$work/web-scheme-$round" \
    scheme "$build/demo/game" "$server" && echo "$elapsed_ms" >>"$work/scheme" &&
    cpu_ms "$running" >>"$work/scheme_cpu" && stop_running
done
p=$(median <"$work/program")
h=$(median <"$work/http")
s=$(median <"$work/scheme")
echo "page_ready_vs_http: program ${p} ms, minimal program over HTTP ${h} ms, minimal program through the" \
  "scheme from memory ${s} ms (medians of $rounds; runs: program $(paste -sd ' ' "$work/program")," \
  "HTTP $(paste -sd ' ' "$work/http"), scheme $(paste -sd ' ' "$work/scheme"))"
echo "page_ready_vs_http: UI process CPU program $(median <"$work/program_cpu") ms, minimal program over HTTP" \
  "$(median <"$work/http_cpu") ms, through the scheme $(median <"$work/scheme_cpu") ms;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "page_ready_vs_http: an <audio> element to canplaythrough (bench/window/media_ready.html, median of 3):" \
  "over HTTP ${media_http_address} ms from its address, ${media_http_data} ms from a data: URL; through the scheme" \
  "${media_scheme_address} ms from its address (the fix script's data: URL, looping while it loads)," \
  "${media_scheme_data} ms from a data: URL given by the page"
# The process's start to the page's time origin, round by round: what start-up costs each side.
origin_ms() {
  python3 - "$work/reports" "$1" "$work/$1" <<'PY'
import json, statistics, sys
from pathlib import Path
elapsed = [float(line) for line in open(sys.argv[3])]
settled = [json.loads((Path(sys.argv[1]) / f"{sys.argv[2]}-{n}.json").read_text())["timings"]["allSettled"]
           for n in range(1, len(elapsed) + 1)]
print(round(statistics.median(e - s for e, s in zip(elapsed, settled))))
PY
}
echo "page_ready_vs_http: process start to the page's time origin (medians of the rounds): program" \
  "$(origin_ms program) ms, minimal program over HTTP $(origin_ms http) ms, through the scheme $(origin_ms scheme) ms"
echo "page_ready_vs_http: where the time goes (median start +duration, ms from the page's time origin):"
python3 "$root/bench/window/ready_table.py" "$work/reports" program scheme http
[ -z "${BENCH_KEEP_REPORTS:-}" ] || cp -r "$work/reports" "$BENCH_KEEP_REPORTS"
echo "page_ready_vs_http: the minimal program through the scheme against itself over HTTP (WebKit's scheme" \
  "path with the fix script): $(ratio "$s" "$h")"
echo "BENCH page_ready_vs_http ratio=$(ratio "$p" "$h") goal=1.0 better=lower"
echo "BENCH page_ready_vs_bare_scheme ratio=$(ratio "$p" "$s") goal=1.03 better=lower"
