#!/usr/bin/env bash
# BENCH rss_window: resident memory of the program's own process once the demo game is ready
# (warm cache), against the minimal WebKitGTK program's process (median of rounds). The web
# engine's own processes are the same in both and are not counted.
set -euo pipefail
source "$(dirname "$0")/window/lib.sh"
bench_on_display "$@"
time_to_report "$program" && stop_running # warms the cache
: >"$work/program" && : >"$work/baseline"
for _ in $(seq "$rounds"); do
  time_to_report "$program" && sleep 2 && rss_kb "$running" >>"$work/program" && stop_running
  time_to_report "$baseline" scheme "$build/demo/game" "$server" && sleep 2 && rss_kb "$running" >>"$work/baseline" &&
    stop_running
done
p=$(median <"$work/program")
b=$(median <"$work/baseline")
echo "rss_window: program ${p} kB, minimal program ${b} kB (medians of $rounds)"
echo "BENCH rss_window ratio=$(ratio "$p" "$b") goal=1.3 better=lower"
