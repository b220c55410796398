#!/usr/bin/env bash
# BENCH offline_start: a warm start of the program to the demo's ready report with the game server
# unreachable, against the same warm start with the server up, both on the fast link (the loopback
# of a network namespace of its own, no shaping, no latency); medians of interleaved rounds. Each
# time is from the process's start to the moment the page sent its report (the report's readyAt,
# performance.timeOrigin + performance.now()).
#
# "Unreachable" must still let the bench see the report, which the page sends to the game server:
# every request but POST /api/report is answered by a TCP reset before any byte of an answer (the
# dev server's reset fault), which the program's HTTP client meets as it meets a refused
# connection, at once. The run checks that nothing else got through.
#
# It then times, without a BENCH line, the two ways a server is out of reach for which the page's
# report cannot arrive, by the window's picture: start to the demo's scene drawn from the cache,
# with the server refusing connections (stopped) and with the packets to it dropped (a black
# hole); the picture is taken every 100 ms or so, so these are coarse.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${BENCH_LINK_NETNS:-}" != 1 ]; then
  exec unshare --net env BENCH_LINK_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
BENCH_ROUNDS=${BENCH_ROUNDS:-5}
source "$here/window/lib.sh"
bench_on_display "$@"

unreachable_patterns=(/ /index.html /files.json /version.json /config.json '/desktop/*' '/assets/*' '/js/*' '/css/*'
  '/fonts/*' '/*.html' /ws /api/echo /api/upload)

unreachable() {
  local pattern
  for pattern in "${unreachable_patterns[@]}"; do
    curl -sf -X POST -d "{\"kind\":\"reset\",\"pattern\":\"$pattern\"}" "$server/__control/fault" >/dev/null
  done
}
reachable() { curl -sf -X POST "$server/__control/clear" >/dev/null; }

# Every request of an unreachable run but the report must have met a reset.
check_unreachable_run() {
  python3 - "$work/requests.json" "${unreachable_patterns[@]}" <<'PY'
import fnmatch, json, sys
targets = [r["target"].split("?")[0] for r in json.load(open(sys.argv[1]))]
# The dev server's globs: "*" matches any run, "/" included, as fnmatch's does.
through = [t for t in targets if t != "/api/report" and not any(fnmatch.fnmatchcase(t, p) for p in sys.argv[2:])]
if through:
    sys.exit(f"bench: requests answered while the server was to be unreachable: {through}")
PY
}

time_to_ready "$work/report.json" "$program" && stop_running # warms the cache
: >"$work/up" && : >"$work/down"
for _ in $(seq "$rounds"); do
  time_to_ready "$work/report.json" "$program" && echo "$elapsed_ms" >>"$work/up" && stop_running
  unreachable
  time_to_ready "$work/report.json" "$program" && check_unreachable_run && echo "$elapsed_ms" >>"$work/down" && stop_running
  reachable
done
load=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- Coarse: start to the scene drawn, refused and black-holed --------------------------------
# As the window tests look: the demo's scene is sky blue at its top middle.
picture() {
  local window
  window=$(xdotool search --onlyvisible --name '^Kelvane$' 2>/dev/null | head -n 1)
  [ -n "$window" ] && import -window "$window" "$work/screen.png" 2>/dev/null
}
scene_drawn() {
  picture || return 1
  local r g b
  read -r r g b <<<"$(convert "$work/screen.png" -format "%[fx:int(255*p{420,200}.r)] %[fx:int(255*p{420,200}.g)] %[fx:int(255*p{420,200}.b)]" info:)"
  [ "$b" -gt 180 ] && [ "$r" -lt 170 ] && [ "$g" -gt 130 ]
}
time_to_scene() {
  local start
  start=$(date +%s%N)
  "$program" >"$work/last.log" 2>&1 &
  running=$!
  for _ in $(seq 300); do
    if scene_drawn; then
      elapsed_ms=$((($(date +%s%N) - start) / 1000000))
      return 0
    fi
    sleep 0.05
  done
  elapsed_ms=timeout
}
: >"$work/scene_up" && : >"$work/scene_refused" && : >"$work/scene_dropped"
for _ in 1 2 3; do
  time_to_scene && echo "$elapsed_ms" >>"$work/scene_up" && stop_running
done
kill "$devserver" && wait "$devserver" 2>/dev/null || true
for _ in 1 2 3; do
  time_to_scene && echo "$elapsed_ms" >>"$work/scene_refused" && stop_running
done
# A black hole: a token bucket smaller than any packet drops every packet on the loopback (this
# kernel has no netem and no packet filters), so a connection attempt meets silence, not a refusal.
tc qdisc add dev lo root tbf rate 8bit burst 10 limit 1
for _ in 1 2 3; do
  time_to_scene && echo "$elapsed_ms" >>"$work/scene_dropped" && stop_running
done
grep -h "^WARN\|^INFO client" "$work/data/org.kelvane.desktop/desktop.log" | sed 's/^/offline_start: last log: /' || true

echo "offline_start: warm start to the ready report: server up $(tr '\n' ' ' <"$work/up")ms, median $(median <"$work/up") ms;" \
  "unreachable (reset) $(tr '\n' ' ' <"$work/down")ms, median $(median <"$work/down") ms (load average $load)"
echo "offline_start: start to the scene drawn (by the window's picture, coarse): server up" \
  "$(tr '\n' ' ' <"$work/scene_up")ms; refusing connections $(tr '\n' ' ' <"$work/scene_refused")ms;" \
  "packets dropped $(tr '\n' ' ' <"$work/scene_dropped")ms"
echo "BENCH offline_start ratio=$(ratio "$(median <"$work/down")" "$(median <"$work/up")") goal=1.1 better=lower"
