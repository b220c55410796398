#!/usr/bin/env bash
# Window tests of the real program against the dev game server on 127.0.0.1:8787 (the origin
# the dev build is made for), each under a display of its own. The window is driven as a person
# would drive it: keys and clicks with xdotool, what it shows from screenshots, what the page did
# from the dev server's record of its requests.
#
#   desktop_test.sh <scenario> <kelvane-desktop> <kelvane-devserver> <demo root> [<drag_source>]
#
# Scenarios: first_start, offline_page, second_start, startup_failure, file_drop, mail_link,
# page_drag, link_handlers, web_sandbox, web_process_ends, page_problems, fullscreen, window_state,
# pointer_lock, gamepads, permissions, maintenance.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != "--on-display" ]; then
  exec timeout 300 "$here/../../scripts/with-display" "$0" --on-display "$@"
fi
shift
scenario=$1
program=$2
devserver_bin=$3
demo_root=$4
drag_source_bin=${5:-}

test_name=kelvane-e2e
document_root=$demo_root
source "$here/lib.sh"

# Starts the program; a copy of it without the seed beside it when $1 is "unseeded".
start_app() {
  local binary=$program
  if [ "${1:-}" = unseeded ]; then
    binary=$work/unseeded/bin/kelvane-desktop
    [ -x "$binary" ] || { mkdir -p "$work/unseeded/bin" && cp "$program" "$binary"; }
  fi
  start_program "$binary"
}

# Waits for the started program's window and its page's first report; $1 adds to the failures' words.
app_ready() {
  wait_for 30 has_window || fail "no window${1:+ $1}"
  wait_for 90 report_count_above 0 || fail "the game sent no report${1:+ $1}"
}

# Starts the dev server and the program (seeded, or as start_app is told) and waits until it runs the game.
start_game() {
  start_server
  start_app "$@"
  app_ready
}

# The page's API calls reached the server with their bodies and content types.
check_uploads() {
  python3 - "$work/requests.json" <<'PY'
import json, sys
requests = [r for r in json.load(open(sys.argv[1])) if r["method"] == "POST" and r["target"].startswith("/api/")]
kinds = {
    "json": lambda r: r["contentType"].startswith("application/json") and r["length"] > 0,
    "bytes or blob": lambda r: r["contentType"] == "application/octet-stream" and r["length"] > 0,
    "form with a file": lambda r: r["contentType"].startswith("multipart/form-data; boundary=")
        and "filename=" in r["body"] and r["length"] > 0,
}
missing = [kind for kind, test in kinds.items() if not any(test(r) for r in requests)]
if missing:
    print("no API POST of kind: %s; seen: %s" % (missing, [(r["target"], r["contentType"], r["length"]) for r in requests]), file=sys.stderr)
    sys.exit(1)
PY
}

# Closing holds the window about 400 ms (the page is unloaded first), then the program exits 0.
close_and_expect_clean_exit() {
  # Timed from before the key press: load can only lengthen the time until the window is gone,
  # so a time under the 400 ms hold is a real fault.
  local closed_at gone_at
  closed_at=$(date +%s%N)
  close_with_keys
  while [ -n "$(any_main_window)" ]; do
    [ $(($(date +%s%N) - closed_at)) -lt 30000000000 ] || fail "the window did not go away within 30 s"
    sleep 0.02
  done
  gone_at=$(date +%s%N)
  local held_ms=$(((gone_at - closed_at) / 1000000))
  [ "$held_ms" -ge 390 ] || fail "the window went away after $held_ms ms; the close was not held"
  wait_app_exit 10
  pass "closed: window held $held_ms ms, then gone; exit status 0"
}

first_start() {
  # No seed beside the program: the first check downloads the client build.
  start_game unseeded
  local visits
  visits=$(check_report) || fail "the game's checks did not all pass"
  [ "$visits" = 1 ] || fail "first visit counted as $visits"
  pass "first start: the demo game's checks all pass"
  check_uploads || fail "API POSTs"
  pass "API POSTs (JSON, bytes, Blob, FormData with a file) reached the server with body and type"
  wait_for 30 scene_shown || fail "the window does not show the game's scene (colour $(colour_at 420 200))"
  cp "$work/window.png" "/tmp/kelvane-e2e-first-start.png"
  pass "the window shows the game (screenshot /tmp/kelvane-e2e-first-start.png)"

  local first
  first=$(head -n 1 "$data/desktop.log")
  [ "$first" = "INFO Kelvane desktop 0.1.4 starting; server http://127.0.0.1:8787" ] || fail "first log line: $first"
  grep -q '^INFO client: now on build ' "$data/desktop.log" || fail "no 'client: now on build' line in the log"
  pass "desktop.log starts with the start line and names the new build"
  close_and_expect_clean_exit

  # Again, with the cache warm: local storage survived the restart.
  curl -sf -X DELETE "$server/__control/requests" >/dev/null
  start_app unseeded
  wait_for 60 report_count_above 0 || fail "no report after the restart"
  visits=$(check_report) || fail "checks failed after the restart"
  [ "$visits" = 2 ] || fail "the visit counter in localStorage is $visits after a restart, not 2"
  pass "restart: checks pass and localStorage kept the visit counter"
  close_and_expect_clean_exit

  # The server refuses connections: the game still comes from the cache.
  stop_server
  start_app unseeded
  wait_for 30 has_window || fail "no window when offline"
  wait_for 30 scene_shown || fail "the cached game did not appear (colour $(colour_at 420 200))"
  cp "$work/window.png" "/tmp/kelvane-e2e-cached-offline.png"
  pass "server refusing connections: the game appears from the cache"
  close_and_expect_clean_exit
}

offline_page() {
  start_app unseeded
  wait_for 30 has_window || fail "no window"
  wait_for 20 dark_page_shown || fail "the offline page did not appear"
  cp "$work/window.png" "/tmp/kelvane-e2e-offline-page.png"
  pass "no cache, no server: the offline page (screenshot /tmp/kelvane-e2e-offline-page.png)"

  start_server
  # "Try again" is the page's only button: Tab reaches it, Return presses it.
  local window
  window=$(main_window)
  xdotool windowactivate --sync "$window"
  xdotool mousemove --window "$window" 5 5 click 1
  xdotool key --clearmodifiers Tab Return
  wait_for 90 report_count_above 0 || fail "Try again did not bring the game"
  check_report >/dev/null || fail "the game's checks failed after Try again"
  pass "Try again recovers once the server is back"
  close_and_expect_clean_exit
}

# Both starts get arguments that are no option, as a launcher or a desktop may pass: each says
# so on standard error and goes on.
second_start() {
  start_server
  start_program "$program" --from-launcher
  wait_for 30 has_window || fail "no window: $(tail -n 3 "$work/app.err")"
  local window
  window=$(main_window)
  wait_for 90 report_count_above 0 || fail "the game sent no report"
  grep -qxF "kelvane-desktop: warning: unknown argument '--from-launcher' ignored" "$work/app.err" ||
    fail "no warning about the argument: $(head -n 3 "$work/app.err")"
  pass "a start with an unknown argument warns and starts the game"

  xdotool windowminimize "$window"
  wait_for 30 bash -c "xprop -id $window _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN" || fail "the window did not minimize"
  local first=$app
  local started=$SECONDS
  "$program" "$work/saved game.kel" >"$work/second.out" 2>&1 || fail "the second start exited with $?"
  grep -qxF "kelvane-desktop: warning: unknown argument '$work/saved game.kel' ignored" "$work/second.out" ||
    fail "the second start did not warn about its argument: $(cat "$work/second.out")"
  # It only hands over to the first process; the bound is loose enough for a loaded machine.
  [ $((SECONDS - started)) -le 60 ] || fail "the second start took $((SECONDS - started)) s to exit"
  app=$first
  wait_for 30 bash -c "! xprop -id $window _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN" ||
    fail "the window stayed minimized"
  wait_for 30 bash -c "[ \"\$(xdotool getactivewindow 2>/dev/null)\" = $window ]" ||
    fail "the window did not get the focus"
  [ "$(xdotool search --name '^Kelvane$' | wc -l)" = 1 ] || fail "more than one window"
  pass "second start: the second process exited, the window is restored and focused"
  close_and_expect_clean_exit
}

startup_failure() {
  mkdir -p "$data/store"
  echo "not a directory" >"$data/store/blobs"
  start_app
  local status=0
  wait_app_end 20 || status=$?
  [ "$status" != 0 ] || fail "the program exited with 0"
  grep -q '^Failed to setup app: ' "$work/app.err" || fail "no 'Failed to setup app' message: $(cat "$work/app.err")"
  [ "$(cat "$data/desktop.log")" = "INFO Kelvane desktop 0.1.4 starting; server http://127.0.0.1:8787" ] ||
    fail "desktop.log holds more than the start line: $(cat "$data/desktop.log")"
  [ -z "$(any_main_window)" ] || fail "a window opened"
  pass "store/blobs as a file: exit $status, $(grep '^Failed to setup app' "$work/app.err"), only the start line logged"
}

# Drags files from a window of drag_source onto the main window at (x, y) of the main window,
# with the mouse as a person would: press on the source, move over in steps, hover, release.
# $work/drag.out gets what the source heard of the drop.
drag_files() {
  local x=$1 y=$2
  shift 2
  local window source_pid source
  window=$(main_window)
  [ -n "$window" ] || fail "no window to drop on"
  "$drag_source_bin" "Kelvane drag source" "$@" >"$work/drag.out" 2>"$work/drag.err" &
  source_pid=$!
  wait_for 10 bash -c "[ -n \"\$(xdotool search --onlyvisible --name '^Kelvane drag source\$')\" ]" ||
    fail "the drag source did not show its window"
  source=$(xdotool search --onlyvisible --name '^Kelvane drag source$' | head -n 1)

  local WINDOW X Y WIDTH HEIGHT SCREEN
  eval "$(xdotool getwindowgeometry --shell "$window")"
  local to_x=$((X + x)) to_y=$((Y + y)) right=$((X + WIDTH))
  # Beside the main window, so that the press lands on the source.
  xdotool windowmove --sync "$source" $((right + 20)) 100
  xdotool windowactivate --sync "$source"
  eval "$(xdotool getwindowgeometry --shell "$source")"
  local from_x=$((X + WIDTH / 2)) from_y=$((Y + HEIGHT / 2))
  [ "$from_x" -gt "$right" ] || fail "no room for the drag source beside the window"

  xdotool mousemove --sync "$from_x" "$from_y"
  sleep 0.2
  xdotool mousedown 1
  local step
  for step in $(seq 1 20); do
    xdotool mousemove "$((from_x + (to_x - from_x) * step / 20))" "$((from_y + (to_y - from_y) * step / 20))"
    sleep 0.05
  done
  # The web view answers a drag's motion only once the page has seen it.
  sleep 0.3
  xdotool mousemove $((to_x + 2)) $((to_y + 2))
  sleep 0.3
  xdotool mousemove "$to_x" "$to_y"
  sleep 0.5
  xdotool mouseup 1
  wait_for 10 test -s "$work/drag.out" || fail "the drag did not end: $(cat "$work/drag.err")"
  kill "$source_pid" 2>/dev/null || true
  wait "$source_pid" 2>/dev/null || true
}

drop_reports() { curl -sf "$server/__control/requests" | python3 -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin) if r["method"] == "POST" and r["target"] == "/api/drop"))'; }
drop_reported() { [ "$(drop_reports 2>/dev/null || echo 0)" -gt 0 ]; }

# The page's one drop report names the given files with their sizes and SHA-256 digests, as the
# page read them.
check_drop_report() {
  local file
  for file in "$@"; do
    printf '%s\t%s\t%s\n' "$(basename "$file")" "$(stat -c %s "$file")" "$(sha256sum <"$file" | cut -d ' ' -f 1)"
  done >"$work/dropped.tsv"
  curl -sf "$server/__control/requests" >"$work/requests.json"
  python3 - "$work/requests.json" "$work/dropped.tsv" <<'PY'
import json, sys
reports = [r for r in json.load(open(sys.argv[1])) if r["method"] == "POST" and r["target"] == "/api/drop"]
if len(reports) != 1:
    sys.exit("%d drop reports, not 1" % len(reports))
report = json.loads(reports[0]["body"])
if report["location"] != "kelvane://localhost/":
    sys.exit("the page that took the drop is at %s" % report["location"])
expected = [(name, int(size), digest) for name, size, digest in
            (line.rstrip("\n").split("\t") for line in open(sys.argv[2]))]
seen = [(f["name"], f["size"], f["sha256"]) for f in report["files"]]
if sorted(seen) != sorted(expected):
    sys.exit("dropped %s, the page's drop event had the files %s (data types %s)" % (expected, seen, report["types"]))
short = [f for f in report["files"] if f["read"] != f["size"]]
if short:
    sys.exit("files read short: %s" % short)
PY
}

file_drop() {
  start_game
  check_report >/dev/null || fail "the game's checks did not all pass"
  mkdir -p "$work/files"
  local save="$work/files/save game 01.bin" replay=$work/files/replay.txt
  head -c 70001 /dev/urandom >"$save"
  printf 'replay 1\nturn 1: north\n' >"$replay"

  # The panel of checks takes no drops: left to itself the web view would show the file in
  # place of the game. The drop on the scene comes after it, so once the page has reported that
  # one, a report or a navigation caused by the first would have come too.
  drag_files 1040 300 "$replay"
  local on_panel
  on_panel=$(cat "$work/drag.out")
  # The scene takes them: two files in one drop.
  drag_files 420 300 "$save" "$replay"
  wait_for 15 drop_reported || fail "the page got no drop event ($(cat "$work/drag.out"); first drop: $on_panel)"
  wait_for 10 scene_shown || fail "the game is gone after the drops (colour $(colour_at 420 200))"
  import -window root "/tmp/kelvane-e2e-file-drop.png"
  pass "a file dropped on the panel, then two on the scene: the game stays (screenshot /tmp/kelvane-e2e-file-drop.png)"
  # One report, from the page at its own address, naming the scene's two files: the panel's drop
  # neither reached the page nor navigated the view.
  check_drop_report "$save" "$replay" || fail "the page did not get exactly the files dropped on the scene"
  pass "the page read the dropped files' names, sizes and SHA-256; the panel's drop was not reported"
  close_and_expect_clean_exit
}

mail_link() {
  # The test's own desktop, whose mail program writes the address it is given to a file.
  export XDG_CONFIG_HOME=$work/config
  mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\n' "$work/mail.out" >"$work/mail-program"
  chmod +x "$work/mail-program"
  printf '[Desktop Entry]\nType=Application\nName=Test mail\nExec=%s %%u\nMimeType=x-scheme-handler/mailto;\nNoDisplay=true\n' \
    "$work/mail-program" >"$XDG_DATA_HOME/applications/kelvane-test-mail.desktop"
  printf '[Default Applications]\nx-scheme-handler/mailto=kelvane-test-mail.desktop\n' >"$XDG_CONFIG_HOME/mimeapps.list"
  local handlers
  handlers=$(gio mime x-scheme-handler/mailto 2>&1 || true)
  grep -q 'Default application .*kelvane-test-mail.desktop' <<<"$handlers" ||
    fail "the test's mail program is not the default: $handlers"

  start_game
  local window
  window=$(main_window)
  xdotool windowactivate --sync "$window"

  # A right click on the scene opens no menu. The click on "Mail support" (the first link under
  # the scene) comes after it: once the mail program has its address the view has handled the
  # right click, and a menu would have taken that click to close itself.
  wait_for 10 scene_shown || fail "no scene to right-click (colour $(colour_at 420 200))"
  xdotool mousemove --sync --window "$window" 300 300
  local x y
  eval "$(xdotool getmouselocation --shell)"
  x=$X
  y=$Y
  import -window root -crop "360x360+$x+$y" "$work/before.png"
  xdotool click 3
  xdotool mousemove --window "$window" 80 683 click 1
  wait_for 10 test -s "$work/mail.out" ||
    fail "the mail program was not started (a menu took the click, or \"Mail support\" is no longer at 80,683)"
  import -window root -crop "360x360+$x+$y" "$work/after.png"
  local changed
  changed=$(compare -metric AE "$work/before.png" "$work/after.png" null: 2>&1 || true)
  [ "${changed%%.*}" -lt 500 ] 2>/dev/null || fail "a right click changed $changed pixels next to the pointer (a context menu?)"
  pass "right click: no context menu ($changed pixels changed)"
  local given
  given=$(cat "$work/mail.out")
  [ "$given" = "mailto:support@kelvane.example?subject=Kelvane%20demo" ] || fail "the mail program was given: $given"
  pass "the mailto: link went to the desktop's mail program with $given"
  scene_shown || fail "the game is gone after the mailto: link (colour $(colour_at 420 200))"
  pass "the game stays in the window"
  close_and_expect_clean_exit
}

# ---- What a page may try against the window (the demo's window checks page) -------------------

# Words that must never reach a page, at the path the checks page names (one test runs at a time).
secret=/tmp/kelvane-e2e-window-secret.txt
cleanup() {
  stop_app_and_server
  rm -f "$secret"
  remove_work
}
make_secret() {
  printf 'kelvane secret %s\n' "$(head -c 18 /dev/urandom | base64)" >"$secret"
  secret_words=$(cat "$secret")
}
# The secret is in none of the requests the dev server saw.
secret_unseen() {
  curl -sf "$server/__control/requests" >"$work/requests.json" || fail "no request record"
  ! grep -qF "${secret_words#kelvane secret }" "$work/requests.json" &&
    ! grep -qF "$(sha256sum <"$secret" | cut -d ' ' -f 1)" "$work/requests.json"
}

# The checks page reported the stage ("own-origin" or "game-server"); its report goes to $work/checks.json.
checks_reported() {
  curl -sf "$server/__control/requests" | python3 -c '
import json, sys
bodies = [json.loads(r["body"]) for r in json.load(sys.stdin) if r["method"] == "POST" and r["target"] == "/api/window-checks"]
found = [b for b in bodies if b.get("stage") == sys.argv[1]]
if not found:
    sys.exit(1)
json.dump(found[-1], open(sys.argv[2], "w"))' "$1" "$work/checks.json"
}
# Both attempts to read the secret as a file were refused.
check_reads_refused() {
  python3 - "$work/checks.json" <<'PY' || fail "the page read a local file"
import json, sys
report = json.load(open(sys.argv[1]))
bad = {how: outcome for how, outcome in report["read"].items() if not outcome.startswith("refused")}
if bad:
    sys.exit("%s: %s" % (report["location"], bad))
PY
}

# Starts the program on the dev server and opens the demo's window checks page (its link sits
# last under the scene) at the program's own origin.
open_window_checks() {
  start_game
  local window
  window=$(main_window)
  xdotool windowactivate --sync "$window"
  xdotool mousemove --window "$window" 595 683 click 1
  wait_for 20 checks_reported own-origin || fail "the window checks page did not report (is its link still at 595,683?)"
}

# A drag that the page starts itself, from its token to its drop zone, as a player would make it.
page_drag() {
  make_secret
  open_window_checks
  local window WINDOW X Y WIDTH HEIGHT SCREEN
  window=$(main_window)
  eval "$(xdotool getwindowgeometry --shell "$window")"
  local from_x=$((X + 140)) from_y=$((Y + 90)) to_x=$((X + 600)) to_y=$((Y + 190)) step
  xdotool mousemove --sync "$from_x" "$from_y"
  sleep 0.2
  xdotool mousedown 1
  for step in $(seq 1 20); do
    xdotool mousemove "$((from_x + (to_x - from_x) * step / 20))" "$((from_y + (to_y - from_y) * step / 20))"
    sleep 0.05
  done
  sleep 0.3
  xdotool mousemove $((to_x + 2)) $((to_y + 2))
  sleep 0.3
  xdotool mousemove "$to_x" "$to_y"
  sleep 0.5
  xdotool mouseup 1
  wait_for 15 drop_reported || fail "the page got no drop event from its own drag"
  curl -sf "$server/__control/requests" >"$work/requests.json"
  python3 - "$work/requests.json" <<'PY' || fail "the page's own drag handed it a file"
import json, sys
reports = [json.loads(r["body"]) for r in json.load(open(sys.argv[1])) if r["method"] == "POST" and r["target"] == "/api/drop"]
if len(reports) != 1 or reports[0]["files"]:
    sys.exit("drop reports: %s" % reports)
if "text/uri-list" not in reports[0]["types"]:
    sys.exit("the drag did not carry the page's file address: %s" % reports[0]["types"])
PY
  secret_unseen || fail "the secret file reached the page"
  pass "a drag the page started with file://$secret in its text/uri-list: the page's drop had no file"

  # The same drop zone still takes a file that another program's drag brings.
  curl -sf -X DELETE "$server/__control/requests" >/dev/null
  mkdir -p "$work/files"
  local replay=$work/files/replay.txt
  printf 'replay 2\nturn 1: south\n' >"$replay"
  drag_files 600 190 "$replay"
  wait_for 15 drop_reported || fail "the page got no drop event from the outside drag ($(cat "$work/drag.out"))"
  curl -sf "$server/__control/requests" >"$work/requests.json"
  python3 - "$work/requests.json" "$(sha256sum <"$replay" | cut -d ' ' -f 1)" <<'PY' || fail "the outside drop did not hand over its file"
import json, sys
reports = [json.loads(r["body"]) for r in json.load(open(sys.argv[1])) if r["method"] == "POST" and r["target"] == "/api/drop"]
files = [(f["name"], f["sha256"]) for r in reports for f in r["files"]]
if files != [("replay.txt", sys.argv[2])]:
    sys.exit("the page had %s" % files)
PY
  pass "a file dragged from another program onto the same page arrives whole"
  close_and_expect_clean_exit
}

# Addresses of schemes only a desktop program opens, tried by script at the program's origin and
# by script and frames on a page of the game server: no handler starts, and each refusal is logged.
link_handlers() {
  export XDG_CONFIG_HOME=$work/config
  mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
  local scheme
  for scheme in mailto foo-scheme; do
    printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\n' "$work/$scheme.out" >"$work/$scheme-program"
    chmod +x "$work/$scheme-program"
    printf '[Desktop Entry]\nType=Application\nName=Test %s\nExec=%s %%u\nMimeType=x-scheme-handler/%s;\nNoDisplay=true\n' \
      "$scheme" "$work/$scheme-program" "$scheme" >"$XDG_DATA_HOME/applications/kelvane-test-$scheme.desktop"
  done
  printf '[Default Applications]\nx-scheme-handler/mailto=kelvane-test-mailto.desktop\nx-scheme-handler/foo-scheme=kelvane-test-foo-scheme.desktop\n' \
    >"$XDG_CONFIG_HOME/mimeapps.list"
  local handlers
  for scheme in mailto foo-scheme; do
    handlers=$(gio mime "x-scheme-handler/$scheme" 2>&1 || true)
    grep -q "Default application .*kelvane-test-$scheme.desktop" <<<"$handlers" ||
      fail "the test's $scheme program is not the default: $handlers"
  done
  make_secret

  open_window_checks
  check_reads_refused
  local window
  window=$(main_window)
  xdotool mousemove --window "$window" 60 208 click 1
  wait_for 30 checks_reported game-server || fail "the checks page on the game server did not report"
  check_reads_refused
  secret_unseen || fail "the secret file reached a page"
  pass "fetch and XMLHttpRequest of file://$secret were refused at the program's origin and on the game server"
  local expected
  for expected in \
    "(scheme not allowed): foo-scheme:own-origin-location" \
    "(not started by the player): mailto:own-origin-location@kelvane.example" \
    "(not started by the player): mailto:own-origin-click@kelvane.example" \
    "(scheme not allowed): foo-scheme:game-server-iframe" \
    "(not started by the player): mailto:game-server-iframe@kelvane.example"; do
    wait_for 10 grep -qF "INFO link: not opened on the desktop $expected" "$data/desktop.log" ||
      fail "no log line for $expected: $(grep 'link:' "$data/desktop.log")"
  done

  # The player's click on a mailto: link in a frame of the page does not count; one in the page does.
  xdotool mousemove --window "$window" 60 280 click 1
  local frame_link="(not a link the player clicked in the page itself): mailto:game-server-frame-link@kelvane.example"
  wait_for 10 grep -qF "INFO link: not opened on the desktop $frame_link" "$data/desktop.log" ||
    fail "no refusal of the frame's link: $(grep 'link:' "$data/desktop.log" | tail -n 3)"
  # The program decided on that click after every address before it: any handler it started for
  # one of those is running or has written its file by now.
  handlers_settled
  for scheme in mailto foo-scheme; do
    [ ! -e "$work/$scheme.out" ] || fail "the $scheme handler was started with: $(cat "$work/$scheme.out")"
  done
  pass "location, link clicks by script and frames with foo-scheme: and mailto: addresses, and a click on a mailto: link in a frame, started no handler; each refusal is logged"

  xdotool mousemove --window "$window" 60 348 click 1
  wait_for 10 test -s "$work/mailto.out" || fail "the page's own mailto: link did not reach the mail program"
  # Once the program has ended it can start nothing more: what the handlers wrote is all it started.
  close_and_expect_clean_exit
  handlers_settled
  [ "$(cat "$work/mailto.out")" = "mailto:game-server-page-link@kelvane.example" ] ||
    fail "the mail program was given: $(cat "$work/mailto.out")"
  [ ! -e "$work/foo-scheme.out" ] || fail "the foo-scheme handler was started with: $(cat "$work/foo-scheme.out")"
  pass "a click on a mailto: link in the page itself went to the mail program, once"
}

# Waits until none of the test's link handlers runs. GLib has executed a handler before the call
# that starts it returns, so a handler the program started before its latest log line (or its
# end) is either running now or has written its file.
handlers_settled() {
  wait_for 20 no_handler_runs || fail "a link handler is still running: $(pgrep -af -- "$work/" || true)"
}
no_handler_runs() { ! pgrep -f -- "$work/(mailto|foo-scheme)-program" >/dev/null; }

# The web process runs in bubblewrap: it is a descendant of bwrap, in a mount namespace of its own
# that holds no file of the player's.
web_sandbox() {
  make_secret
  cp "$secret" "$work/secret.txt"
  open_window_checks
  check_reads_refused
  python3 - "$app" "$secret" "$work/secret.txt" "$data/desktop.log" <<'PY' >"$work/sandbox.txt" 2>&1 || fail "$(cat "$work/sandbox.txt")"
import os, sys
app, *private = sys.argv[1:]
def stat_field(pid):
    text = open("/proc/%s/stat" % pid).read()
    return text[text.index("(") + 1:text.rindex(")")], int(text[text.rindex(")") + 2:].split()[1])
tree = {}
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        tree[pid] = stat_field(pid)
    except OSError:
        pass
def ancestors(pid):
    chain = []
    while pid in tree and pid != app:
        pid = str(tree[pid][1])
        chain.append(pid)
    return chain if pid == app else None
web = [pid for pid, (name, _) in tree.items() if name.startswith("WebKitWebProc") and ancestors(pid)]
if not web:
    sys.exit("no web process under the program")
app_mounts = os.readlink("/proc/%s/ns/mnt" % app)
for pid in web:
    chain = ancestors(pid)
    if not any(tree.get(p, ("",))[0] == "bwrap" for p in chain[:-1]):
        sys.exit("web process %s is not inside bwrap: %s" % (pid, [tree[p][0] for p in chain]))
    if os.readlink("/proc/%s/ns/mnt" % pid) == app_mounts:
        sys.exit("web process %s shares the program's mount namespace" % pid)
    root = "/proc/%s/root" % pid
    if not os.path.exists(root + "/usr/lib"):
        sys.exit("cannot look into web process %s's file system" % pid)
    seen = [path for path in private if os.path.exists(root + path)]
    if seen:
        sys.exit("web process %s sees %s" % (pid, seen))
    print("web process %s: %s, own mount namespace" % (pid, " < ".join(tree[p][0] for p in [pid] + chain)))
PY
  pass "$(cat "$work/sandbox.txt"); it sees none of $secret, the test's files, desktop.log"
  secret_unseen || fail "the secret file reached the page"
  pass "the page's fetch and XMLHttpRequest of file://$secret were refused"
  close_and_expect_clean_exit
}

# ---- In the window --------------------------------------------------------------------------

# The pids of the program's web processes (found from its process tree).
web_processes() {
  python3 - "$app" <<'PY'
import os, sys
app = sys.argv[1]
parent = {}
name = {}
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        text = open("/proc/%s/stat" % pid).read()
    except OSError:
        continue
    name[pid] = text[text.index("(") + 1:text.rindex(")")]
    parent[pid] = text[text.rindex(")") + 2:].split()[1]
def under_app(pid):
    while pid in parent and pid != app:
        pid = parent[pid]
    return pid == app
print(" ".join(pid for pid in name if name[pid].startswith("WebKitWebProc") and under_app(pid)))
PY
}
kill_web_process() {
  local pids
  pids=$(web_processes)
  [ -n "$pids" ] || fail "no web process under the program"
  # shellcheck disable=SC2086
  kill -KILL $pids
}
ended_lines() { grep -c '^WARN window: the web process ended' "$data/desktop.log" || true; }

web_process_ends() {
  start_game
  local round
  for round in 1 2; do
    kill_web_process
    wait_for 30 bash -c "[ \"\$(grep -c '^WARN window: the web process ended (crashed); loading the game again' '$data/desktop.log')\" = $round ]" ||
      fail "no warn line for end $round: $(grep 'window:' "$data/desktop.log")"
    wait_for 90 report_count_above "$round" || fail "the game did not come back after end $round"
    # A second load after this end would show by the next report at the latest, as a report or a
    # visit too many; every later check looks at all the reports.
    one_load_per_report $((round + 1)) || fail "reports of visits $(report_visits) after end $round"
    check_report >/dev/null || fail "the game's checks failed after end $round"
    pass "web process killed ($round): one warn line, the game reported ready again, once"
  done
  wait_for 10 scene_shown || fail "the scene is not shown after the reloads"

  # The third end within a minute: no reload, a message with a Reload button instead.
  local before
  before=$(program_processes)
  kill_web_process
  wait_for 30 grep -q '^WARN window: the web process ended (crashed), the third time within a minute; waiting for the player' \
    "$data/desktop.log" || fail "no warn line for the third end: $(grep 'window:' "$data/desktop.log")"
  # The message is drawn once the program has handled the end; a load would have started the
  # new web process's launcher (bwrap) before that.
  wait_for 20 recovery_message_shown || fail "no message in the window after the third end"
  cp "$work/window.png" /tmp/kelvane-e2e-web-process-ends.png
  local started
  started=$(comm -13 <(echo "$before") <(program_processes))
  [ -z "$started" ] || fail "the program started processes after the third end: $started"
  [ -z "$(web_processes)" ] && [ "$(reports)" = 3 ] || fail "the game was loaded again after the third end ($(reports) reports)"
  pass "third end within a minute: not loaded again, the message shows (screenshot /tmp/kelvane-e2e-web-process-ends.png)"

  # The player presses the button (it has the focus: Return, as a person would).
  local window
  window=$(main_window)
  xdotool windowactivate --sync "$window"
  xdotool key --clearmodifiers Return
  wait_for 90 report_count_above 3 || fail "Reload did not bring the game back"
  check_report >/dev/null || fail "the game's checks failed after Reload"
  wait_for 10 scene_shown || fail "the scene is not shown after Reload (colour $(colour_at 420 200))"
  grep -q '^INFO window: the player loads the game again' "$data/desktop.log" || fail "no log line for the player's reload"
  one_load_per_report 4 || fail "reports of visits $(report_visits) after Reload"
  pass "Reload in the message: the game is back"
  close_and_expect_clean_exit
  # The program has ended: no load of the game is still to come.
  one_load_per_report 4 || fail "reports of visits $(report_visits) by the end"
  pass "four loads in all, each reported once"
}

# The message after the third end: a dark box in the middle of the view, which is light and empty
# without its web process.
recovery_message_shown() {
  window_picture || return 1
  local width height r g b
  read -r width height <<<"$(identify -format '%w %h' "$work/window.png")"
  local x=$((width / 2)) y=$((height / 2))
  read -r r g b <<<"$(colour_at $((x - 200)) $((y - 35)))"
  [ "$r" -lt 100 ] && [ "$g" -lt 100 ] && [ "$b" -lt 100 ] || return 1
  read -r r g b <<<"$(colour_at $((x + 200)) $((y + 35)))"
  [ "$r" -lt 100 ] && [ "$g" -lt 100 ] && [ "$b" -lt 100 ] || return 1
  read -r r g b <<<"$(colour_at "$x" $((y - 80)))"
  [ "$r" -gt 200 ] && [ "$g" -gt 200 ] && [ "$b" -gt 200 ]
}

# The visit counts of the game's reports, oldest first ("1 2 3"). Each load of the game counts a
# visit before it reports, so a load beyond those expected shows as a report too many or, when a
# later load replaced it before it reported, as a number left out.
report_visits() { curl -sf "$server/__control/requests" | python3 -c '
import json, sys
print(" ".join(str(json.loads(r["body"]).get("visits")) for r in json.load(sys.stdin) if r["method"] == "POST" and r["target"] == "/api/report"))'; }
# Exactly $1 reports, of visits 1 to $1.
one_load_per_report() { [ "$(report_visits)" = "$(seq -s ' ' 1 "$1")" ]; }

# Every process under the program, one "pid name" a line, sorted.
program_processes() {
  python3 - "$app" <<'PY' | sort
import os, sys
app = sys.argv[1]
parent, name = {}, {}
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        text = open("/proc/%s/stat" % pid).read()
    except OSError:
        continue
    name[pid] = text[text.index("(") + 1:text.rindex(")")]
    parent[pid] = text[text.rindex(")") + 2:].split()[1]
def under_app(pid):
    while pid in parent and pid != app:
        pid = parent[pid]
    return pid == app
for pid in name:
    if pid != app and under_app(pid):
        print(pid, name[pid])
PY
}

# Starts the program and opens the demo's window features page (its link sits last under the
# scene) at the program's own origin.
open_window_features() {
  start_game
  local window
  window=$(main_window)
  xdotool windowactivate --sync "$window"
  xdotool mousemove --window "$window" "$features_link_x" "$features_link_y" click 1
  wait_for 30 feature_event_seen 'e["event"] == "loaded" and e["stage"] == "own-origin"' ||
    fail "the window features page did not load (is its link still at $features_link_x,$features_link_y?)"
}
features_link_x=700
features_link_y=683

page_problems() {
  open_window_features
  local silenced
  for silenced in "uncaught errors" "unhandled promise rejections"; do
    wait_for 30 grep -qF "WARN page: further $silenced of this page load are not logged" "$data/desktop.log" ||
      fail "no line saying further $silenced are not logged: $(grep 'page:' "$data/desktop.log")"
  done
  wait_for 10 grep -q '^WARN page: the content security policy (script-src-elem) blocked inline at kelvane://localhost/window-features.html' \
    "$data/desktop.log" || fail "no line for the blocked inline script: $(grep 'page:' "$data/desktop.log")"
  grep -qF 'WARN page: uncaught error: Error: own-origin fault 1\x0aWARN forged line at kelvane://localhost/js/window-features.js:' \
    "$data/desktop.log" || fail "no line for the first fault: $(grep 'page:' "$data/desktop.log")"
  grep -qF 'WARN page: unhandled promise rejection: Error: own-origin rejection 1' "$data/desktop.log" ||
    fail "no line for the first rejection: $(grep 'page:' "$data/desktop.log")"
  # The faults' messages came before the page reported it was loaded, and the program handles a
  # page's messages and requests in order: once it has logged a request made after that, every
  # fault has had its chance to reach the log.
  ask_permission location
  wait_for 20 grep -qx 'INFO permissions: location denied' "$data/desktop.log" ||
    fail "no line for the location request made after the faults: $(grep 'permissions:' "$data/desktop.log")"
  local errors rejections
  errors=$(grep -c '^WARN page: uncaught error: ' "$data/desktop.log")
  rejections=$(grep -c '^WARN page: unhandled promise rejection: ' "$data/desktop.log")
  [ "$errors" = 5 ] && [ "$rejections" = 5 ] || fail "$errors error lines and $rejections rejection lines, not 5 each"
  ! grep -q '^WARN forged' "$data/desktop.log" || fail "the page wrote a line of its own into the log"
  ! grep -q 'forged without token' "$data/desktop.log" || fail "a message without the channel's token was logged"
  [ "$(awk 'length > 700' "$data/desktop.log" | wc -l)" = 0 ] || fail "a log line is longer than 700 bytes"
  pass "page faults: 5 lines per kind then one line saying the rest are not logged, the blocked inline script named, control characters escaped, lines bounded"
  grep 'WARN page:' "$data/desktop.log" | head -n 3

  # The same page from the game server, shown in the view after a link, is not the game's.
  local window
  window=$(main_window)
  xdotool mousemove --window "$window" 60 308 click 1
  wait_for 30 feature_event_seen 'e["event"] == "loaded" and e["stage"] == "game-server"' ||
    fail "the window features page of the game server did not load"
  ask_permission location
  wait_for 20 grep -qx "INFO permissions: location denied to a page that is not the game's" "$data/desktop.log" ||
    fail "no line for the game server page's location request: $(grep 'permissions:' "$data/desktop.log")"
  ! grep -q 'game-server' "$data/desktop.log" || fail "a page from the game server wrote to the log: $(grep 'game-server' "$data/desktop.log")"
  pass "the same faults on a page of the game server: nothing logged"
  close_and_expect_clean_exit
}

# The window is fullscreen: the window manager says so, it covers the screen, and a picture of the
# whole screen has the page's red corner mark at the screen's bottom right corner.
screen_size() { xdpyinfo | awk '/dimensions:/ { print $2 }'; }
window_fullscreen() {
  local window=$1
  xprop -id "$window" _NET_WM_STATE | grep -q _NET_WM_STATE_FULLSCREEN || return 1
  local WINDOW X Y WIDTH HEIGHT SCREEN
  eval "$(xdotool getwindowgeometry --shell "$window")"
  [ "${WIDTH}x${HEIGHT}" = "$(screen_size)" ] || return 1
  import -window root "$work/screen.png" 2>/dev/null || return 1
  local size=${WIDTH}x${HEIGHT}
  [ "$(convert "$work/screen.png" -format "%[fx:int(255*p{$((WIDTH - 5)),$((HEIGHT - 5))}.r)] %[fx:int(255*p{$((WIDTH - 5)),$((HEIGHT - 5))}.g)]" info:)" = "224 64" ] ||
    return 1
  [ "$(identify -format %wx%h "$work/screen.png")" = "$size" ]
}
window_not_fullscreen() {
  local window=$1
  ! xprop -id "$window" _NET_WM_STATE | grep -q _NET_WM_STATE_FULLSCREEN || return 1
  local WINDOW X Y WIDTH HEIGHT SCREEN
  eval "$(xdotool getwindowgeometry --shell "$window")"
  [ "${WIDTH}x${HEIGHT}" != "$(screen_size)" ]
}
# Returns once the window manager has handled every request made before the call: it shows and
# activates another window (the manager handles requests in order), then the main window again.
window_manager_caught_up() {
  local window=$1 other other_pid
  printf 'nothing\n' >"$work/other.txt"
  "$drag_source_bin" "Kelvane other window" "$work/other.txt" >"$work/other.out" 2>&1 &
  other_pid=$!
  wait_for 10 bash -c "[ -n \"\$(xdotool search --onlyvisible --name '^Kelvane other window\$')\" ]" ||
    fail "the other window did not show"
  other=$(xdotool search --onlyvisible --name '^Kelvane other window$' | head -n 1)
  xdotool windowactivate --sync "$other"
  kill "$other_pid" 2>/dev/null || true
  wait "$other_pid" 2>/dev/null || true
  xdotool windowactivate --sync "$window"
}

fullscreen() {
  open_window_features
  local window
  window=$(main_window)
  xdotool windowactivate --sync "$window"

  # F11 and F11 again: the window alone; the page's fullscreen is not involved.
  xdotool key --clearmodifiers F11
  wait_for 20 window_fullscreen "$window" || fail "F11 did not make the window fullscreen"
  cp "$work/screen.png" /tmp/kelvane-e2e-fullscreen-f11.png
  pass "F11: the window covers the screen ($(screen_size); screenshot /tmp/kelvane-e2e-fullscreen-f11.png)"
  xdotool key --clearmodifiers F11
  wait_for 20 window_not_fullscreen "$window" || fail "F11 again did not leave fullscreen"
  [ "$(fullscreen_changes True)" = 0 ] || fail "F11 put the page's element into fullscreen"
  pass "F11 again: the window is back"

  # The page's button: requestFullscreen(); Escape leaves.
  xdotool mousemove --window "$window" 140 65 click 1
  wait_for 20 fullscreen_changes_are 1 0 || fail "the page's requestFullscreen() had no fullscreenchange event"
  wait_for 20 window_fullscreen "$window" || fail "the page's fullscreen did not make the window fullscreen"
  cp "$work/screen.png" /tmp/kelvane-e2e-fullscreen-page.png
  # WebKit may tell the page before the view has grown: its size counts from the event on.
  wait_for 20 page_sized_after_fullscreen "$(screen_size)" || fail "the page was not given the screen's size in fullscreen"
  pass "requestFullscreen() from a click: fullscreenchange, the window covers the screen (screenshot /tmp/kelvane-e2e-fullscreen-page.png)"
  xdotool key --clearmodifiers Escape
  wait_for 20 fullscreen_changes_are 1 1 || fail "Escape did not end the page's fullscreen"
  wait_for 20 window_not_fullscreen "$window" || fail "the window stayed fullscreen after Escape"
  pass "Escape: the page's fullscreenchange, and the window is back"

  # F11 ends the page's fullscreen too.
  xdotool mousemove --window "$window" 140 65 click 1
  wait_for 20 fullscreen_changes_are 2 1 || fail "the second requestFullscreen() had no fullscreenchange event"
  wait_for 20 window_fullscreen "$window" || fail "the second page fullscreen did not make the window fullscreen"
  xdotool key --clearmodifiers F11
  wait_for 20 fullscreen_changes_are 2 2 || fail "F11 did not end the page's fullscreen"
  wait_for 20 window_not_fullscreen "$window" || fail "F11 did not end the window's fullscreen"
  pass "F11 in the page's fullscreen: the page's fullscreenchange, and the window is back"

  # The player's own fullscreen outlasts the page's.
  xdotool key --clearmodifiers F11
  wait_for 20 window_fullscreen "$window" || fail "F11 did not make the window fullscreen"
  xdotool mousemove --window "$window" 140 65 click 1
  wait_for 20 fullscreen_changes_are 3 2 || fail "requestFullscreen() in F11's fullscreen had no event"
  xdotool key --clearmodifiers Escape
  wait_for 20 fullscreen_changes_are 3 3 || fail "Escape did not end the page's fullscreen"
  # The page hears of the end after the program has chosen what the window does.
  window_manager_caught_up "$window"
  window_fullscreen "$window" || fail "leaving the page's fullscreen ended the player's F11 fullscreen"
  xdotool key --clearmodifiers F11
  wait_for 20 window_not_fullscreen "$window" || fail "F11 did not leave fullscreen"
  pass "F11, then the page's fullscreen and Escape: the window stays fullscreen until F11"

  # A page from elsewhere, shown after a link, gets no fullscreen.
  xdotool mousemove --window "$window" 60 308 click 1
  wait_for 30 feature_event_seen 'e["event"] == "loaded" and e["stage"] == "game-server"' ||
    fail "the window features page of the game server did not load"
  xdotool mousemove --window "$window" 140 65 click 1
  wait_for 20 feature_event_seen 'e["stage"] == "game-server" and e["event"] in ("fullscreen-refused", "fullscreenchange")' ||
    fail "the game server's page heard nothing of its fullscreen request"
  window_manager_caught_up "$window"
  window_not_fullscreen "$window" || fail "a page of the game server made the window fullscreen"
  ! feature_event_seen 'e["stage"] == "game-server" and e["event"] == "fullscreenchange" and e["fullscreen"]' ||
    fail "a page of the game server was told it is fullscreen"
  feature_event_seen 'e["stage"] == "game-server" and e["event"] == "fullscreen-refused"' ||
    fail "the game server's page was not told no"
  pass "a page of the game server asking for fullscreen: its requestFullscreen() fails, the window stays"
  close_and_expect_clean_exit
}

# The main window's client area as "WIDTHxHEIGHT+X+Y".
client_geometry() {
  local WINDOW X Y WIDTH HEIGHT SCREEN
  eval "$(xdotool getwindowgeometry --shell "$1")"
  echo "${WIDTH}x${HEIGHT}+${X}+${Y}"
}
client_size_is() { [ "$(client_geometry "$1" | cut -d + -f 1)" = "$2" ]; }
# The newest width the features page reported (on load or on resize) is within 2 px of $1.
page_width_near() {
  local width
  width=$(curl -sf "$server/__control/requests" | python3 -c '
import json, sys
events = [json.loads(r["body"]) for r in json.load(sys.stdin) if r["method"] == "POST" and r["target"] == "/api/window-features"]
sized = [e for e in events if e["stage"] == "own-origin" and e["event"] in ("loaded", "resize")]
print(sized[-1]["width"] if sized else -1)') || return 1
  [ $((width - $1)) -le 2 ] && [ $(($1 - width)) -le 2 ]
}
state_field() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get(sys.argv[2]))' "$data/window.json" "$1"; }
# Starts the program with the server already running and opens the features page again. The
# window's size and zoom move the link, so the keyboard reaches it: a click on the page's top left
# corner, then Tab over the links before it (Mail support, External site, About, window.open(),
# Window checks).
restart_on_features() {
  curl -sf -X DELETE "$server/__control/requests" >/dev/null
  start_app
  app_ready "after the restart"
  local window
  window=$(main_window)
  xdotool windowactivate --sync "$window"
  xdotool mousemove --window "$window" 5 5 click 1
  xdotool key --clearmodifiers --delay 150 Tab Tab Tab Tab Tab Tab Return
  wait_for 30 feature_event_seen 'e["event"] == "loaded" and e["stage"] == "own-origin"' ||
    fail "the window features page did not load after the restart"
}

window_state() {
  open_window_features
  local window
  window=$(main_window)
  client_size_is "$window" 1280x800 || fail "the first start's window is $(client_geometry "$window"), not 1280x800"
  [ ! -e "$data/window.json" ] || fail "a state file exists before the first close"
  pass "first start: 1280x800"

  xdotool windowsize --sync "$window" 1500 900
  xdotool windowmove --sync "$window" 100 120
  wait_for 20 page_width_near 1500 || fail "the page did not see the new size"
  xdotool windowactivate --sync "$window"
  # The page's own keys reach it; the three zoom chords do not.
  xdotool key --clearmodifiers a ctrl+s
  xdotool key --clearmodifiers ctrl+plus ctrl+plus
  wait_for 20 page_width_near 1200 || fail "Ctrl+Plus twice did not zoom the page to 125 %"
  xdotool key --clearmodifiers ctrl+minus
  wait_for 20 page_width_near 1364 || fail "Ctrl+Minus did not zoom the page to 110 %"
  xdotool key --clearmodifiers ctrl+0
  wait_for 20 page_width_near 1500 || fail "Ctrl+0 did not reset the zoom"
  xdotool key --clearmodifiers ctrl+plus
  wait_for 20 page_width_near 1364 || fail "Ctrl+Plus did not zoom the page to 110 %"
  wait_for 10 feature_event_seen 'e["event"] == "key" and e["key"] == "s" and e["ctrl"]' || fail "the page did not get Ctrl+S"
  feature_event_seen 'e["event"] == "key" and e["key"] == "a" and not e["ctrl"]' || fail "the page did not get the key a"
  ! feature_event_seen 'e["event"] == "key" and e["ctrl"] and e["key"] in ("+", "=", "-", "0")' ||
    fail "the page was given a zoom chord"
  pass "Ctrl+Plus, Ctrl+Minus, Ctrl+0 zoom in steps and reset; the page got a and Ctrl+S but none of the zoom chords"

  local placed
  placed=$(client_geometry "$window")
  close_and_expect_clean_exit
  [ -f "$data/window.json" ] || fail "no state file after the close"
  [ "$(state_field width)x$(state_field height)" = 1500x900 ] && [ "$(state_field zoom)" = 1.1 ] ||
    fail "the state file holds $(cat "$data/window.json")"
  [ -z "$(find "$data" -maxdepth 1 -name '*.tmp')" ] || fail "a temporary file is left in the data directory"

  restart_on_features
  window=$(main_window)
  [ "$(client_geometry "$window")" = "$placed" ] ||
    fail "the restarted window is at $(client_geometry "$window"), not $placed as it was closed"
  wait_for 20 page_width_near 1364 || fail "the zoom of 110 % was not restored"
  pass "restart: size, position ($placed) and zoom came back"

  # Fullscreen (the player's, with F11) is kept; leaving it gives the size from before.
  xdotool key --clearmodifiers F11
  wait_for 20 window_fullscreen "$window" || fail "F11 did not make the window fullscreen"
  close_and_expect_clean_exit
  [ "$(state_field fullscreen)" = True ] || fail "fullscreen not saved: $(cat "$data/window.json")"
  restart_on_features
  window=$(main_window)
  wait_for 20 window_fullscreen "$window" || fail "the window did not start fullscreen"
  xdotool key --clearmodifiers F11
  wait_for 20 client_size_is "$window" 1500x900 || fail "leaving fullscreen gave $(client_geometry "$window"), not 1500x900"
  pass "fullscreen kept across a restart; F11 gives back 1500x900"

  # Maximized, as a person does it: a double click on the title bar.
  local left top width title
  left=$(xwininfo -id "$window" | awk '/Absolute upper-left X/ { print $4 }')
  top=$(xwininfo -id "$window" | awk '/Absolute upper-left Y/ { print $4 }')
  width=$(xwininfo -id "$window" | awk '/Width:/ { print $2 }')
  title=$(xprop -id "$window" _NET_FRAME_EXTENTS | sed 's/.*= //' | cut -d , -f 3 | tr -d ' ')
  xdotool mousemove --sync $((left + width / 2)) $((top - title / 2)) click --repeat 2 --delay 100 1
  wait_for 20 bash -c "xprop -id $window _NET_WM_STATE | grep -q _NET_WM_STATE_MAXIMIZED_HORZ" ||
    fail "a double click on the title bar did not maximize the window"
  close_and_expect_clean_exit
  [ "$(state_field maximized)" = True ] && [ "$(state_field fullscreen)" = False ] &&
    [ "$(state_field width)x$(state_field height)" = 1500x900 ] || fail "state after maximizing: $(cat "$data/window.json")"
  start_app
  wait_for 30 has_window || fail "no window"
  window=$(main_window)
  wait_for 20 bash -c "xprop -id $window _NET_WM_STATE | grep -q _NET_WM_STATE_MAXIMIZED_HORZ" ||
    fail "the window did not start maximized"
  pass "maximized kept across a restart"
  close_and_expect_clean_exit

  # Damaged: the specified start. Larger than the screen: clamped to it.
  printf '{"width": 1500, "height": 9' >"$data/window.json"
  start_app
  wait_for 30 has_window || fail "no window"
  window=$(main_window)
  wait_for 10 client_size_is "$window" 1280x800 || fail "a damaged state file gave $(client_geometry "$window")"
  close_and_expect_clean_exit
  printf '{"width": 5000, "height": 4000, "x": 0, "y": 0, "zoom": 1}' >"$data/window.json"
  curl -sf -X DELETE "$server/__control/requests" >/dev/null
  start_app
  wait_for 30 has_window || fail "no window"
  window=$(main_window)
  # The game reports long after the window was placed and sized.
  wait_for 90 report_count_above 0 || fail "the game sent no report"
  local screen size
  screen=$(screen_size)
  size=$(client_geometry "$window" | cut -d + -f 1)
  [ "${size%x*}" -le "${screen%x*}" ] && [ "${size#*x}" -le "${screen#*x}" ] && [ "${size%x*}" -ge 960 ] ||
    fail "a saved 5000x4000 opened as $size on a $screen screen"
  pass "a damaged state file gives 1280x800; a saved 5000x4000 opens as $size on the $screen screen"
  close_and_expect_clean_exit
}

pointer_lock() {
  open_window_features
  local window
  window=$(main_window)
  xdotool windowactivate --sync "$window"
  xdotool mousemove --window "$window" 190 195 click 1
  wait_for 20 lock_changes_are 1 0 || fail "a click on the lock area did not lock the pointer"
  local step
  for step in 1 2 3 4 5; do
    xdotool mousemove_relative -- 12 7
    sleep 0.1
  done
  wait_for 20 feature_event_seen 'e["event"] == "moved" and e["x"] > 0 and e["y"] > 0' ||
    fail "no movementX/Y reached the page while locked: $(feature_events 'e["event"] == "moved"')"
  pass "requestPointerLock() from a click: locked, and the page got movementX/Y as the pointer moved"
  xdotool key --clearmodifiers Escape
  wait_for 20 lock_changes_are 1 1 || fail "Escape did not release the lock"
  pass "Escape releases the lock"

  # Another window takes the focus.
  xdotool mousemove --window "$window" 190 195 click 1
  wait_for 20 lock_changes_are 2 1 || fail "the second click did not lock the pointer"
  printf 'nothing\n' >"$work/other.txt"
  "$drag_source_bin" "Kelvane other window" "$work/other.txt" >"$work/other.out" 2>&1 &
  local other_pid=$!
  wait_for 10 bash -c "[ -n \"\$(xdotool search --onlyvisible --name '^Kelvane other window\$')\" ]" ||
    fail "the other window did not show"
  xdotool windowactivate --sync "$(xdotool search --onlyvisible --name '^Kelvane other window$' | head -n 1)"
  wait_for 20 lock_changes_are 2 2 || fail "the lock was kept after another window took the focus"
  kill "$other_pid" 2>/dev/null || true
  wait "$other_pid" 2>/dev/null || true
  pass "another window taking the focus releases the lock"

  # A page of the game server, reached by a link, gets no lock.
  xdotool windowactivate --sync "$window"
  xdotool mousemove --window "$window" 60 308 click 1
  wait_for 30 feature_event_seen 'e["event"] == "loaded" and e["stage"] == "game-server"' ||
    fail "the window features page of the game server did not load"
  xdotool mousemove --window "$window" 190 195 click 1
  # WebKitGTK asks the program (a pointer lock permission request), and the program said no; the
  # page hears the answer after that.
  wait_for 20 grep -q "^INFO permissions: pointer lock denied to a page that is not the game's" "$data/desktop.log" ||
    fail "no log line for the refused pointer lock"
  wait_for 20 feature_event_seen 'e["stage"] == "game-server" and e["event"] == "pointerlockerror"' ||
    fail "the game server's page was not told its pointer lock failed"
  ! feature_event_seen 'e["stage"] == "game-server" and e["event"] == "pointerlockchange" and e["locked"]' ||
    fail "a page of the game server locked the pointer"
  pass "a page of the game server asking for the lock: refused ($(feature_events 'e["stage"] == "game-server" and e["event"] == "pointerlockerror"') pointerlockerror events)"
  close_and_expect_clean_exit
}

# Finds a uinput device node that opens for writing, into $uinput_node: /dev/uinput, after loading
# the module where the kernel has it as one, or else a node of the test's own for the driver's
# number (misc 10:223), for a kernel with the driver built in but no node here (a container).
# Fails with the reason in $uinput_missing.
find_uinput() {
  if [ ! -e /dev/uinput ] && [ "$(id -u)" = 0 ] && command -v modprobe >/dev/null; then
    modprobe uinput 2>/dev/null || true
  fi
  local node opened
  for node in /dev/uinput "$work/uinput"; do
    if [ "$node" = "$work/uinput" ]; then
      mknod "$node" c 10 223 2>/dev/null || continue
    fi
    [ -e "$node" ] || continue
    if opened=$(/usr/bin/python3 -c 'import os, sys; os.close(os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK))' "$node" 2>&1); then
      uinput_node=$node
      return 0
    fi
    uinput_missing="${uinput_missing:+$uinput_missing; }$node: ${opened##*Error: }"
  done
  [ -e /dev/uinput ] || uinput_missing="no /dev/uinput${uinput_missing:+; $uinput_missing}"
  [ -e "$work/uinput" ] || uinput_missing="${uinput_missing:+$uinput_missing; }no device node can be made (mknod)"
  return 1
}
uinput_node=""
uinput_missing=""

gamepads() {
  open_window_features
  feature_event_seen 'e["event"] == "loaded" and e["gamepads"]["api"] and e["gamepads"]["pads"] == 0' ||
    fail "navigator.getGamepads() is missing: $(feature_events 'e["event"] == "loaded" and str(e["gamepads"])')"
  pass "navigator.getGamepads() is there and lists no pad"
  if ! find_uinput; then
    echo "SKIPPED (gamepads): no virtual pad can be made here: $uinput_missing"
    close_and_expect_clean_exit
    exit 77
  fi
  # A virtual pad with the buttons and axes of a common one, whose south button is pressed
  # until the page has seen it. python3-evdev is the system's package: the system's Python.
  /usr/bin/python3 - "$work/pad.ready" "$uinput_node" <<'PY' &
import sys, time
from evdev import UInput, AbsInfo, ecodes as e
buttons = [e.BTN_SOUTH, e.BTN_EAST, e.BTN_NORTH, e.BTN_WEST, e.BTN_TL, e.BTN_TR, e.BTN_SELECT, e.BTN_START, e.BTN_MODE, e.BTN_THUMBL, e.BTN_THUMBR]
axis = AbsInfo(value=0, min=-32768, max=32767, fuzz=16, flat=128, resolution=0)
pad = UInput({e.EV_KEY: buttons, e.EV_ABS: [(e.ABS_X, axis), (e.ABS_Y, axis), (e.ABS_RX, axis), (e.ABS_RY, axis)]},
             name="Kelvane test pad", vendor=0x045e, product=0x028e, version=0x110, bustype=e.BUS_USB,
             devnode=sys.argv[2])
open(sys.argv[1], "w").close()
for _ in range(120):
    time.sleep(0.5)
    pad.write(e.EV_KEY, e.BTN_SOUTH, 1); pad.syn()
    time.sleep(0.2)
    pad.write(e.EV_KEY, e.BTN_SOUTH, 0); pad.syn()
PY
  local pad=$!
  wait_for 10 test -e "$work/pad.ready" || fail "the virtual pad was not made"
  wait_for 60 feature_event_seen 'e["event"] == "gamepadconnected"' || fail "the page got no gamepadconnected event"
  wait_for 30 feature_event_seen 'e["event"] == "gamepadbutton" and 0 in e["pressed"]' ||
    fail "the page did not see the pad's button press"
  kill "$pad" 2>/dev/null || true
  wait "$pad" 2>/dev/null || true
  pass "a virtual pad: gamepadconnected, and its button press reached the page"
  close_and_expect_clean_exit
}

prompt_window() { xdotool search --onlyvisible --name '^Kelvane: permission$' 2>/dev/null | head -n 1; }
has_prompt() { [ -n "$(prompt_window)" ]; }
permission_result() { feature_events "e[\"event\"] == \"permission\" and e[\"stage\"] == \"$1\" and e[\"kind\"] == \"$2\" and $3"; }
permission_outcomes() { curl -sf "$server/__control/requests" | python3 -c '
import json, sys
events = [json.loads(r["body"]) for r in json.load(sys.stdin) if r["method"] == "POST" and r["target"] == "/api/window-features"]
print(", ".join(e["result"] for e in events if e["event"] == "permission" and e["stage"] == sys.argv[1] and e["kind"] == sys.argv[2]))' "$1" "$2"; }
permission_seen() { [ "$(permission_result "$@" 2>/dev/null || echo 0)" -gt 0 ]; }
# Clicks the features page's button for a kind (the buttons stand in a column at x 500).
ask_permission() {
  local y
  case "$1" in
    notifications) y=58 ;; microphone) y=102 ;; camera) y=146 ;; location) y=190 ;; midi) y=234 ;;
    clipboard-read) y=278 ;; clipboard-write) y=322 ;;
  esac
  xdotool windowactivate --sync "$(main_window)"
  xdotool mousemove --window "$(main_window)" 500 "$y" click 1
}
# The kind was answered without a prompt, with a result matching the Python condition on `e`.
answered_without_prompt() {
  local stage=$1 kind=$2 condition=$3
  ask_permission "$kind"
  local deadline=$((SECONDS + 20))
  until permission_seen "$stage" "$kind" "$condition"; do
    ! has_prompt || fail "a prompt opened for $kind on the $stage page"
    [ $SECONDS -lt $deadline ] || fail "no answer for $kind on the $stage page: $(feature_events "e[\"event\"] == \"permission\" and e[\"kind\"] == \"$kind\" and str(e)")"
    sleep 0.2
  done
  ! has_prompt || fail "a prompt opened for $kind on the $stage page"
}

permissions() {
  # What the program sends to the desktop's notification service.
  dbus-monitor --session "interface='org.freedesktop.Notifications'" "interface='org.gtk.Notifications'" \
    >"$work/notifications.log" 2>&1 &
  local monitor=$!
  open_window_features
  local window
  window=$(main_window)

  answered_without_prompt own-origin location 'e["result"].startswith("denied")'
  answered_without_prompt own-origin midi 'True'
  answered_without_prompt own-origin clipboard-read 'e["result"].startswith("denied")'
  pass "own page, answered without a prompt: location $(permission_outcomes own-origin location); MIDI $(permission_outcomes own-origin midi); clipboard read by script $(permission_outcomes own-origin clipboard-read)"

  # The player's own paste reaches the page; a write from a click reaches the desktop's clipboard.
  printf 'pasted by the player' | xclip -selection clipboard -loops 3
  xdotool windowactivate --sync "$window"
  xdotool mousemove --window "$window" 900 600 click 1
  xdotool key --clearmodifiers ctrl+v
  wait_for 20 feature_event_seen 'e["event"] == "paste" and e["text"] == "pasted by the player"' ||
    fail "the player's Ctrl+V did not reach the page: $(feature_events 'e["event"] == "paste" and str(e)')"
  ask_permission clipboard-write
  wait_for 20 permission_seen own-origin clipboard-write 'e["result"] == "granted"' ||
    fail "the page could not write the clipboard from a click"
  wait_for 10 bash -c "xclip -o -selection clipboard 2>/dev/null | grep -q '^own-origin clipboard '" ||
    fail "the clipboard holds $(xclip -o -selection clipboard 2>&1)"
  pass "Ctrl+V gave the page the player's clipboard; a click wrote the clipboard"

  # Microphone and camera: what this machine's WebKitGTK does without capture devices.
  local kind
  for kind in microphone camera; do
    ask_permission "$kind"
    wait_for 20 bash -c "[ -n \"\$(xdotool search --onlyvisible --name '^Kelvane: permission\$')\" ]" && {
      xdotool windowactivate --sync "$(prompt_window)" key --clearmodifiers alt+d
    }
    wait_for 20 permission_seen own-origin "$kind" 'True' || fail "no answer for $kind"
    pass "$kind on the own page: $(permission_outcomes own-origin "$kind") (no capture device on this machine)"
  done

  # Notifications: the player allows them in the prompt.
  ask_permission notifications
  wait_for 20 has_prompt || fail "no prompt for notifications"
  import -window root /tmp/kelvane-e2e-permission-prompt.png
  xdotool windowactivate --sync "$(prompt_window)" key --clearmodifiers alt+a
  wait_for 20 permission_seen own-origin notifications 'e["result"] == "granted"' || fail "notifications were not granted"
  wait_for 10 grep -q 'own-origin: a notification' "$work/notifications.log" ||
    fail "no desktop notification was sent: $(cat "$work/notifications.log")"
  python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1])) != {"notifications": True})' "$data/permissions.json" ||
    fail "permissions.json holds $(cat "$data/permissions.json")"
  pass "notifications: a prompt (screenshot /tmp/kelvane-e2e-permission-prompt.png), Allow, the page's notification went to the desktop"

  # A page from elsewhere: denied without a prompt, whatever the player allowed the game.
  xdotool mousemove --window "$window" 60 308 click 1
  wait_for 30 feature_event_seen 'e["event"] == "loaded" and e["stage"] == "game-server"' ||
    fail "the window features page of the game server did not load"
  answered_without_prompt game-server notifications 'e["result"] != "granted"'
  answered_without_prompt game-server location 'e["result"].startswith("denied")'
  answered_without_prompt game-server clipboard-read 'e["result"].startswith("denied")'
  pass "game server page: notifications, location and clipboard read denied without a prompt"
  close_and_expect_clean_exit

  # Remembered: the next run grants them without asking.
  local sent
  sent=$(grep -c 'own-origin: a notification' "$work/notifications.log" || true)
  restart_on_features
  answered_without_prompt own-origin notifications 'e["result"] == "granted"'
  wait_for 10 bash -c "[ \"\$(grep -c 'own-origin: a notification' '$work/notifications.log')\" -gt $sent ]" ||
    fail "no desktop notification after the restart: $(cat "$work/notifications.log")"
  pass "restart: notifications still allowed, no prompt, and the page's notification went to the desktop"
  # That notification reached the bus after anything the game server's page sent in the run before.
  ! grep -q 'game-server: a notification' "$work/notifications.log" || fail "a page of the game server sent a notification"
  pass "the game server's page sent no notification"
  close_and_expect_clean_exit

  # Deny in the prompt is remembered too.
  rm "$data/permissions.json"
  restart_on_features
  ask_permission notifications
  wait_for 20 has_prompt || fail "no prompt for notifications after the answer was removed"
  xdotool windowactivate --sync "$(prompt_window)" key --clearmodifiers alt+d
  wait_for 20 permission_seen own-origin notifications 'e["result"] == "denied"' || fail "Deny did not deny"
  curl -sf -X DELETE "$server/__control/requests" >/dev/null
  answered_without_prompt own-origin notifications 'e["result"] == "denied"'
  python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1])) != {"notifications": False})' "$data/permissions.json" ||
    fail "permissions.json holds $(cat "$data/permissions.json")"
  pass "Deny in the prompt: denied and not asked again"
  kill "$monitor" 2>/dev/null || true
  close_and_expect_clean_exit
}

# The maintenance options around the game: refused while it runs, a repair on a terminal and in
# its window, a start refused while a prune asks its question, and the game offline afterwards.
maintenance() {
  start_game unseeded
  local binary=$work/unseeded/bin/kelvane-desktop
  local before status=0
  before=$(cd "$data" && find store assets -type f | sort | xargs md5sum)
  "$binary" --prune --yes >"$work/refused.out" 2>&1 || status=$?
  [ "$status" = 1 ] || fail "--prune while the game runs exited with $status"
  grep -q "^Kelvane is running; close the game first" "$work/refused.out" ||
    fail "--prune while the game runs said: $(cat "$work/refused.out")"
  [ "$(cd "$data" && find store assets -type f | sort | xargs md5sum)" = "$before" ] ||
    fail "--prune changed files of the running game"
  pass "--prune while the game runs refuses and changes nothing"
  close_and_expect_clean_exit

  # A damaged blob: the repair on a terminal removes it and downloads it again.
  local blob
  blob=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["files"]["index.html"][0])' "$data/client.json")
  blob=$data/store/blobs/${blob:0:2}/$blob
  [ -f "$blob" ] || fail "index.html's blob $blob is not stored"
  cp "$blob" "$work/blob.orig"
  printf 'damaged' >"$blob"
  script -qec "$binary --repair" /dev/null </dev/null >"$work/repair.out" 2>&1 || fail "--repair: $(cat "$work/repair.out")"
  grep -q ": 1 damaged and removed" "$work/repair.out" || fail "--repair said: $(cat "$work/repair.out")"
  grep -q "^Downloaded again: 1\." "$work/repair.out" || fail "--repair said: $(cat "$work/repair.out")"
  grep -q $'\r' "$work/repair.out" || fail "no progress line on the terminal"
  cmp -s "$blob" "$work/blob.orig" || fail "the damaged blob was not downloaded again"
  pass "--repair on a terminal: the damaged blob was removed and downloaded again"

  # Without a terminal (the desktop entry's action) the repair shows its window.
  printf 'damaged' >"$blob"
  "$binary" --repair </dev/null >"$work/repair-window.out" 2>&1 &
  local repair=$!
  wait_for 60 bash -c "xdotool search --onlyvisible --name '^Repair Kelvane game files$' >/dev/null" ||
    fail "no repair window"
  local window
  window=$(xdotool search --onlyvisible --name '^Repair Kelvane game files$' | head -n 1)
  wait_for 60 cmp -s "$blob" "$work/blob.orig" || fail "the window's repair did not download the blob again"
  sleep 1
  import -window "$window" /tmp/kelvane-e2e-repair-window.png 2>/dev/null || true
  xdotool windowactivate --sync "$window" key Return
  wait_for 30 bash -c "! kill -0 $repair 2>/dev/null" || fail "the repair window did not close on Return"
  wait "$repair" || fail "the repair in its window exited with $?"
  pass "--repair without a terminal: its window (screenshot /tmp/kelvane-e2e-repair-window.png)"

  # A blob nothing names: prune asks, and a start meanwhile is refused.
  mkdir -p "$data/store/blobs/2d"
  printf 'x' >"$data/store/blobs/2d/2d711642b726b04401627ca9fbac32f5"
  mkfifo "$work/answer"
  script -qec "$binary --prune" /dev/null <"$work/answer" >"$work/prune.out" 2>&1 &
  local prune=$!
  exec 3>"$work/answer"
  wait_for 60 grep -q 'Remove 1 files' "$work/prune.out" || fail "prune did not ask: $(cat "$work/prune.out")"
  status=0
  timeout 60 "$binary" >"$work/refused-start.out" 2>&1 || status=$?
  [ "$status" = 1 ] || fail "a start during prune exited with $status"
  grep -q "files are being cleaned up (kelvane-desktop --prune)" "$work/refused-start.out" ||
    fail "a start during prune said: $(cat "$work/refused-start.out")"
  pass "a start while prune asks is refused: $(tail -n 1 "$work/refused-start.out")"
  # Without a session bus the data directory's lock refuses it.
  status=0
  env -u DBUS_SESSION_BUS_ADDRESS timeout 60 "$binary" >"$work/refused-nobus.out" 2>&1 || status=$?
  [ "$status" != 0 ] && [ "$status" != 124 ] || fail "a start without a session bus during prune exited with $status"
  grep -q "files are being repaired or cleaned up" "$work/refused-nobus.out" ||
    fail "a start without a session bus during prune said: $(cat "$work/refused-nobus.out")"
  pass "a start without a session bus while prune asks is refused (status $status)"
  echo y >&3
  exec 3>&-
  wait "$prune" || fail "prune exited with $?"
  grep -q "Removed 1 files" "$work/prune.out" || fail "prune said: $(cat "$work/prune.out")"
  [ ! -e "$data/store/blobs/2d/2d711642b726b04401627ca9fbac32f5" ] || fail "the unnamed blob is still there"
  pass "prune removed the blob nothing names"

  # The game still starts, from the cache alone.
  stop_server
  start_app unseeded
  wait_for 30 has_window || fail "no window when offline"
  wait_for 30 scene_shown || fail "the cached game did not appear after the prune (colour $(colour_at 420 200))"
  pass "after repair and prune the game appears offline from the cache"
  close_and_expect_clean_exit
}

case "$scenario" in
  first_start | offline_page | second_start | startup_failure | file_drop | mail_link) "$scenario" ;;
  page_drag | link_handlers | web_sandbox) "$scenario" ;;
  web_process_ends | page_problems | fullscreen | window_state | pointer_lock | gamepads | permissions) "$scenario" ;;
  maintenance) "$scenario" ;;
  *) echo "unknown scenario $scenario" >&2; exit 2 ;;
esac
