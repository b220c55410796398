#!/usr/bin/env bash
# BENCH page_ready_warm: process start to the demo game's ready report with a warm cache, the program
# against a minimal WebKitGTK program serving the same files from memory (median of rounds).
set -euo pipefail
source "$(dirname "$0")/window/lib.sh"
bench_on_display "$@"
time_to_report "$program" && stop_running # warms the cache
: >"$work/program" && : >"$work/baseline"
for _ in $(seq "$rounds"); do
  time_to_report "$program" && echo "$elapsed_ms" >>"$work/program" && stop_running
  time_to_report "$baseline" scheme "$build/demo/game" "$server" && echo "$elapsed_ms" >>"$work/baseline" && stop_running
done
p=$(median <"$work/program")
b=$(median <"$work/baseline")
echo "page_ready_warm: program ${p} ms, minimal program ${b} ms (medians of $rounds)"
echo "BENCH page_ready_warm ratio=$(ratio "$p" "$b") goal=1.15 better=lower"
