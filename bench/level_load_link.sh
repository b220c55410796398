#!/usr/bin/env bash
# The demo's vault (a level of 22.4 MiB entered right after the start) loaded over a slow link: the
# loopback of a network namespace of its own shaped to 50 Mbit/s (tbf), and the dev server waiting
# the given time before every answer. Both sides go through that link to the same dev server, which
# sends the stamped assets with a one-year immutable cache policy, as a CDN does. Each time is from
# the process's start to the moment the page reports the vault loaded (its
# performance.timeOrigin + performance.now()), medians of interleaved rounds.
# BENCH level_load_warm_link_40ms, level_load_warm_link_150ms: the program's warm start against the
#   minimal WebKitGTK program over HTTP with a warm HTTP cache (its --data-dir kept across runs).
# BENCH level_load_cold_link: the same warm start of the program against the minimal program with
#   an empty HTTP cache (a new --data-dir each round), at 40 ms.
# BENCH first_start_link: the program's first start (empty data directory, the installed seed
#   holding the client build and the vault's assets) against the minimal program with an empty
#   cache, at 40 ms.
# BENCH_ROUNDS sets the rounds (default 3); BENCH_RATE the link's rate (default 50mbit).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The shaping applies to the loopback, so it must never be the machine's own.
if [ "${BENCH_LINK_NETNS:-}" != 1 ]; then
  exec unshare --net env BENCH_LINK_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
BENCH_ROUNDS=${BENCH_ROUNDS:-3}
source "$here/window/lib.sh"

# The demo as published, but with "enterLevel" in its configuration, so that the page enters the
# vault as soon as it knows the asset base, in both programs, without any input device; its seed
# (the client build, the first scene's assets and the vault) lies beside a hard link to the program,
# where the program looks for its resources.
make_variant() {
  local game=$variant/game
  mkdir -p "$game" "$variant/bin"
  cp -r "$build/demo/game/client" "$game/client"
  cp -al "$build/demo/game/assets" "$game/assets" 2>/dev/null || cp -r "$build/demo/game/assets" "$game/assets"
  python3 - "$game/client/config.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
doc["enterLevel"] = True
json.dump(doc, open(sys.argv[1], "w"), indent=2)
PY
  "$build/tools/publish/kelvane-publish" --game "$game" --out "$variant/root" --build demo-level --stamp level1 \
    --seed "$variant/bin/seed" --seed-assets 'tiles/**' --seed-assets 'sprites/**' --seed-assets 'levels/**' \
    --seed-assets 'data/**' --seed-assets 'sounds/sfx/**' --seed-assets 'backgrounds/meadow-*.png' \
    --seed-assets 'vault/**' >"$variant/publish.log"
  ln "$program" "$variant/bin/kelvane-desktop" 2>/dev/null || cp "$program" "$variant/bin/kelvane-desktop"
}

if [ "${1:-}" = --on-display ]; then
  variant=$(mktemp -d /tmp/kelvane-bench-level.XXXXXX)
  make_variant
  bench_root=$variant/root
fi
bench_server_args=(--immutable '/assets/v1/s.*')
bench_on_display "$@"
trap 'bench_stop; rm -rf "$variant"' EXIT
tc qdisc add dev lo root tbf rate "${BENCH_RATE:-50mbit}" burst 1mb latency 200ms
desktop=$variant/bin/kelvane-desktop

latency() { curl -sf -X POST "$server/__control/latency?ms=$1" >/dev/null; }

# Starts a command and waits for the page's vault report; sets `elapsed_ms` from the start to the
# moment the page says the vault was loaded, and leaves the process in `running`.
time_to_level() {
  curl -sf -X DELETE "$server/__control/requests" >/dev/null
  vault_reported() { [ "$(curl -sf "$server/__control/count?path=/api/level-report" | sed 's/[^0-9]//g')" -gt 0 ]; }
  launch_and_poll 120 vault_reported "$@"
  curl -sf "$server/__control/requests" >"$work/requests.json"
  elapsed_ms=$(python3 -c '
import json, sys
start_ms = int(sys.argv[1]) / 1e6
report = json.loads([r for r in json.load(open(sys.argv[2])) if r["target"] == "/api/level-report"][-1]["body"])
assert report["files"] == 13 and report["bytes"] > 20 << 20, report
print(round(report["loadedAt"] - start_ms), round(report["enteredAt"] - start_ms))' "$started_ns" "$work/requests.json")
  read -r elapsed_ms entered_ms <<<"$elapsed_ms"
}

program_warm() { XDG_DATA_HOME=$work/warm exec "$desktop"; }
program_first() { XDG_DATA_HOME=$work/first-$1 exec "$desktop"; }
minimal_warm() { exec "$baseline" --data-dir "$work/minimal-warm" http "$server/"; }
minimal_cold() { exec "$baseline" --data-dir "$work/minimal-cold-$1" http "$server/"; }

# WebKit writes its disk cache a little after a load; a browser killed at once would lose the
# last entries and fetch them again next time, which no player's browser does.
settle() { sleep 2; }

# One line per run in $work/<series>; a round runs every series once, one after another.
run() {
  local series=$1
  shift
  time_to_level "$@"
  echo "$elapsed_ms" >>"$work/$series"
  echo "$entered_ms" >>"$work/$series.entered"
  settle
  # What reached the server in this run, in order: the vault's assets counted, the rest named.
  python3 -c '
import json, sys
targets = [r["target"] for r in json.load(open(sys.argv[1]))]
vault = [t for t in targets if "/vault/" in t and not t.endswith("level.json")]
rest = [t.replace("/assets/v1/s.level1/", "~/") for t in targets if t not in vault]
print(f"{len(targets)} requests, {len(vault)} vault assets; " + " ".join(rest))' "$work/requests.json" >>"$work/$series.requests"
  stop_running
}

latency 40
time_to_level program_warm && settle && stop_running # fills the program's store and manifest
time_to_level minimal_warm && settle && stop_running # fills the minimal program's HTTP cache
for round in $(seq "$rounds"); do
  run program_40 program_warm
  run minimal_warm_40 minimal_warm
  run minimal_cold_40 minimal_cold "$round"
  run first_40 program_first "$round"
done
latency 150
for _ in $(seq "$rounds"); do
  run program_150 program_warm
  run minimal_warm_150 minimal_warm
done
load=$(cut -d' ' -f1-3 /proc/loadavg)

m() { median <"$work/$1"; }
for series in program_40 minimal_warm_40 minimal_cold_40 first_40 program_150 minimal_warm_150; do
  echo "level_load_link: $series $(tr '\n' ' ' <"$work/$series")ms (vault entered at $(tr '\n' ' ' <"$work/$series.entered")ms);" \
    "first run: $(head -n 1 "$work/$series.requests")"
done
echo "level_load_link: at ${BENCH_RATE:-50mbit} and 40 ms per request: program warm $(m program_40) ms, first start" \
  "$(m first_40) ms; minimal program warm cache $(m minimal_warm_40) ms, empty cache $(m minimal_cold_40) ms;" \
  "at 150 ms: program warm $(m program_150) ms, minimal program warm cache $(m minimal_warm_150) ms" \
  "(medians of $rounds; load average $load)"
echo "BENCH level_load_warm_link_40ms ratio=$(ratio "$(m program_40)" "$(m minimal_warm_40)") goal=1.0 better=lower"
echo "BENCH level_load_warm_link_150ms ratio=$(ratio "$(m program_150)" "$(m minimal_warm_150)") goal=1.0 better=lower"
echo "BENCH level_load_cold_link ratio=$(ratio "$(m program_40)" "$(m minimal_cold_40)") goal=0.4 better=lower"
echo "BENCH first_start_link ratio=$(ratio "$(m first_40)" "$(m minimal_cold_40)") goal=0.4 better=lower"
