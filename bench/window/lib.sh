# Shared by the window benchmarks (bench/*.sh): runs on a display of its own, with the dev game
# server on 127.0.0.1:8787 serving the demo, and times page loads by the moment the dev server
# receives the demo's report (POST /api/report), for the program and for the baseline alike.
# BUILD_DIR picks the build directory (default build/dev), BENCH_ROUNDS the rounds (default 5).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD_DIR:-$root/build/dev}
rounds=${BENCH_ROUNDS:-5}
server=http://127.0.0.1:8787
program=$build/kelvane-desktop
baseline=$build/bench/window/minimal_webview

# A benchmark may set bench_root, before bench_on_display, to serve another root than the demo's,
# and bench_server_args (an array) to pass more flags to the dev server.
# BENCH_NO_BUILD=1 uses the build directory as it is.
bench_prepare() {
  [ "${BENCH_NO_BUILD:-}" = 1 ] ||
    cmake --build "$build" --target kelvane-desktop kelvane-devserver kelvane-publish demo_game minimal_webview >/dev/null
}

# Called first by each benchmark with its arguments: builds what the benchmarks run, runs the
# benchmark again on a display of its own, and there starts the dev server.
bench_on_display() {
  if [ "${1:-}" != --on-display ]; then
    bench_prepare
    exec "$root/scripts/with-display" "$0" --on-display
  fi
  bench_start
}

bench_start() {
  work=$(mktemp -d /tmp/kelvane-bench.XXXXXX)
  export XDG_DATA_HOME=$work/data
  running=""
  "$build/tools/devserver/kelvane-devserver" --root "${bench_root:-$build/demo/root}" --host 127.0.0.1 --port 8787 \
    ${bench_server_args[@]+"${bench_server_args[@]}"} >"$work/devserver.log" 2>&1 &
  devserver=$!
  trap bench_stop EXIT
  for _ in $(seq 100); do
    curl -s -o /dev/null "$server/__control/state" && return 0
    sleep 0.05
  done
  echo "bench: the dev server did not start" >&2
  exit 1
}

bench_stop() {
  [ -z "${running:-}" ] || kill "$running" 2>/dev/null || true
  kill "$devserver" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}

reports() { curl -sf "$server/__control/count?path=/api/report" | sed 's/[^0-9]//g'; }

# Starts a command (its output in $work/last.log, its process in `running`, the instant just before
# it started in `started_ns`) and runs `check` every 20 ms until it succeeds; ends the benchmark when
# the command ends first or `seconds` pass.
launch_and_poll() {
  local seconds=$1 check=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  started_ns=$(date +%s%N)
  "$@" >"$work/last.log" 2>&1 &
  running=$!
  until "$check"; do
    kill -0 "$running" 2>/dev/null || { echo "bench: $1 ended early" >&2; cat "$work/last.log" >&2; exit 1; }
    [ $SECONDS -lt $deadline ] || { echo "bench: $check did not hold for $1 within $seconds s" >&2; exit 1; }
    sleep 0.02
  done
}

# Starts a command and waits for the next report; sets `elapsed_ms` and leaves it in `running`.
time_to_report() {
  local before
  before=$(reports)
  next_report_arrived() { [ "$(reports)" -gt "$before" ]; }
  launch_and_poll 60 next_report_arrived "$@"
  elapsed_ms=$((($(date +%s%N) - started_ns) / 1000000))
}

# Starts a command, waits for the demo's report and sets `elapsed_ms` from the page's own clock:
# the wall-clock instant the page reports itself ready (`readyAt`, taken before the report is
# sent) less the instant just before the command started, so neither the report's way to the
# dev server nor this loop's polling counts. The report is kept in the file named by $1, every
# request the dev server saw in $work/requests.json; the command follows. Leaves it in `running`.
time_to_ready() {
  local into=$1
  shift
  curl -sf -X DELETE "$server/__control/requests" >/dev/null
  a_report_arrived() { [ "$(reports)" -gt 0 ]; }
  launch_and_poll 60 a_report_arrived "$@"
  curl -sf "$server/__control/requests" >"$work/requests.json"
  python3 -c '
import json, sys
print([r for r in json.load(open(sys.argv[1])) if r["target"] == "/api/report"][-1]["body"])' "$work/requests.json" >"$into"
  elapsed_ms=$(python3 -c 'import json, sys; print(round(json.load(open(sys.argv[1]))["readyAt"] - int(sys.argv[2]) / 1e6))' "$into" "$started_ns")
}

stop_running() {
  kill "$running" 2>/dev/null || true
  wait "$running" 2>/dev/null || true
  running=""
  sleep 0.3
}

# CPU time (user and system) a process has used so far, in milliseconds; its children not counted.
cpu_ms() { awk -v tick="$(getconf CLK_TCK)" '{ print int(($14 + $15) * 1000 / tick) }' "/proc/$1/stat"; }

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
