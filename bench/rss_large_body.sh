#!/usr/bin/env bash
# BENCH rss_large_body: how much the program's own process grows while the page posts a body of
# 300 MiB that the program refuses (413, the bound is 128 MiB), against the minimal WebKitGTK
# program answering the same post with 413 without reading its body at all: WebKit's own share of
# the cost (it hands the body to the program's process whole). The growth is the peak resident
# memory after the post less the resident memory just before it (the peak is reset then, through
# /proc/PID/clear_refs); medians of the rounds. Both run a one-page game published for this
# benchmark, the program without a seed.
set -euo pipefail
source "$(dirname "$0")/window/lib.sh"
if [ "${1:-}" = --on-display ]; then
  game=$(mktemp -d /tmp/kelvane-bench-body.XXXXXX)
  mkdir -p "$game/game/client" "$game/game/assets"
  cp "$root/bench/window/large_body.html" "$game/game/client/index.html"
  cp "$root/bench/window/large_body.js" "$game/game/client/large_body.js"
  printf '{"serverName": "Kelvane"}\n' >"$game/game/client/config.json"
  printf 'one asset\n' >"$game/game/assets/readme.txt"
  "$build/tools/publish/kelvane-publish" --game "$game/game" --out "$game/root" --build body-1 --stamp body1 >/dev/null
  bench_root=$game/root
fi
bench_on_display "$@"
trap 'bench_stop; rm -rf "$game"' EXIT
mkdir -p "$work/bin"
cp "$program" "$work/bin/kelvane-desktop"

count() { curl -sf "$server/__control/count?path=$1" | sed 's/[^0-9]//g'; }

# Runs one program to its report; appends its growth in kB to the file $1.
measure() {
  local into=$1
  shift
  time_to_report_after_ready "$@"
  local rss=$ready_rss peak
  peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$running/status")
  local status
  status=$(curl -sf "$server/__control/requests" | python3 -c '
import json, sys
print(json.loads([r for r in json.load(sys.stdin) if r["target"] == "/api/report"][-1]["body"])["status"])')
  [ "$status" = 413 ] || { echo "bench: $1 answered the large body with $status, not 413" >&2; exit 1; }
  echo $((peak - rss)) >>"$into"
  stop_running
}

# Starts a command, waits for its page's ready call, notes the resident memory then and resets the
# peak, and waits for the report after the post.
time_to_report_after_ready() {
  local ready reported
  ready=$(count /api/ready)
  reported=$(count /api/report)
  "$@" >"$work/last.log" 2>&1 &
  running=$!
  for _ in $(seq 3000); do
    [ "$(count /api/ready)" -gt "$ready" ] && break
    kill -0 "$running" 2>/dev/null || { echo "bench: $1 ended early" >&2; cat "$work/last.log" >&2; exit 1; }
    sleep 0.02
  done
  ready_rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$running/status")
  echo 5 >"/proc/$running/clear_refs"
  for _ in $(seq 3000); do
    [ "$(count /api/report)" -gt "$reported" ] && return 0
    kill -0 "$running" 2>/dev/null || { echo "bench: $1 ended early" >&2; cat "$work/last.log" >&2; exit 1; }
    sleep 0.02
  done
  echo "bench: no report from $1 within 60 s" >&2
  exit 1
}

: >"$work/program" && : >"$work/baseline"
for _ in $(seq "$rounds"); do
  measure "$work/program" "$work/bin/kelvane-desktop"
  measure "$work/baseline" "$baseline" --refuse-uploads scheme "$game/game" "$server"
done
p=$(median <"$work/program")
b=$(median <"$work/baseline")
echo "rss_large_body: growth of the program $((p / 1024)) MiB, of the minimal program $((b / 1024)) MiB (medians of $rounds; runs: program $(paste -sd ' ' "$work/program") kB, minimal $(paste -sd ' ' "$work/baseline") kB)"
echo "BENCH rss_large_body ratio=$(ratio "$p" "$b") goal=1.2 better=lower"
