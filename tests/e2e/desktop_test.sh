#!/usr/bin/env bash
# Window tests of the real program against the dev game server on 127.0.0.1:8787 (the origin
# the dev build is made for), each under a display of its own. The window is driven as a person
# would drive it: keys and clicks with xdotool, what it shows from screenshots, what the page did
# from the dev server's record of its requests.
#
#   desktop_test.sh <scenario> <kelvane-desktop> <kelvane-devserver> <demo root> [<drag_source>]
#
# Scenarios: first_start, offline_page, second_start, startup_failure, file_drop, mail_link,
# page_drag, link_handlers, web_sandbox.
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

reports() { curl -sf "$server/__control/requests" | python3 -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin) if r["method"] == "POST" and r["target"] == "/api/report"))'; }
report_count_above() { [ "$(reports 2>/dev/null || echo 0)" -gt "$1" ]; }

# Checks the newest report of the page: every check passed; prints the number of visits.
check_report() {
  curl -sf "$server/__control/requests" >"$work/requests.json"
  python3 - "$work/requests.json" <<'PY'
import json, sys
requests = json.load(open(sys.argv[1]))
report = json.loads([r for r in requests if r["target"] == "/api/report"][-1]["body"])
failed = {name: c["detail"] for name, c in report["checks"].items() if not c["ok"]}
if failed or not report.get("ready"):
    print("checks failed: %s" % json.dumps(failed), file=sys.stderr)
    sys.exit(1)
print(report.get("visits"))
PY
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

# Takes a picture of the main window into $work/window.png.
window_picture() {
  local window
  window=$(main_window)
  [ -n "$window" ] && import -window "$window" "$work/window.png" 2>/dev/null
}
# The colour at a point of the last picture, as "r g b" (0 to 255).
colour_at() { convert "$work/window.png" -format "%[fx:int(255*p{$1,$2}.r)] %[fx:int(255*p{$1,$2}.g)] %[fx:int(255*p{$1,$2}.b)]" info:; }
# The demo's scene is sky blue at its top middle; a blank window or the dark offline page is not.
scene_shown() {
  window_picture || return 1
  local r g b
  read -r r g b <<<"$(colour_at 420 200)"
  [ "$b" -gt 180 ] && [ "$r" -lt 170 ] && [ "$g" -gt 130 ]
}
# The offline page is nearly black all over.
dark_page_shown() {
  window_picture || return 1
  [ "$(convert "$work/window.png" -format '%[fx:int(255*mean)]' info:)" -lt 40 ]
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
  start_server
  start_app unseeded
  wait_for 30 has_window || fail "no window"
  wait_for 90 report_count_above 0 || fail "the game sent no report"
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

second_start() {
  start_server
  start_app
  wait_for 30 has_window || fail "no window"
  local window
  window=$(main_window)
  wait_for 90 report_count_above 0 || fail "the game sent no report"

  xdotool windowminimize "$window"
  wait_for 30 bash -c "xprop -id $window _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN" || fail "the window did not minimize"
  local first=$app
  local started=$SECONDS
  "$program" >"$work/second.out" 2>&1 || fail "the second start exited with $?"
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
  start_server
  start_app
  wait_for 30 has_window || fail "no window"
  wait_for 90 report_count_above 0 || fail "the game sent no report"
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

  start_server
  start_app
  wait_for 30 has_window || fail "no window"
  wait_for 90 report_count_above 0 || fail "the game sent no report"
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
  start_server
  start_app
  wait_for 30 has_window || fail "no window"
  wait_for 90 report_count_above 0 || fail "the game sent no report"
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
  sleep 2
  for scheme in mailto foo-scheme; do
    [ ! -e "$work/$scheme.out" ] || fail "the $scheme handler was started with: $(cat "$work/$scheme.out")"
  done
  local expected
  for expected in \
    "(scheme not allowed): foo-scheme:own-origin-location" \
    "(not started by the player): mailto:own-origin-location@kelvane.example" \
    "(not started by the player): mailto:own-origin-click@kelvane.example" \
    "(scheme not allowed): foo-scheme:game-server-iframe" \
    "(not started by the player): mailto:game-server-iframe@kelvane.example"; do
    grep -qF "INFO link: not opened on the desktop $expected" "$data/desktop.log" ||
      fail "no log line for $expected: $(grep 'link:' "$data/desktop.log")"
  done
  pass "location, link clicks by script and frames with foo-scheme: and mailto: addresses started no handler; each refusal is logged"

  # The player's click on a mailto: link in a frame of the page does not count; one in the page does.
  xdotool mousemove --window "$window" 60 280 click 1
  local frame_link="(not a link the player clicked in the page itself): mailto:game-server-frame-link@kelvane.example"
  wait_for 10 grep -qF "INFO link: not opened on the desktop $frame_link" "$data/desktop.log" ||
    fail "no refusal of the frame's link: $(grep 'link:' "$data/desktop.log" | tail -n 3)"
  xdotool mousemove --window "$window" 60 348 click 1
  wait_for 10 test -s "$work/mailto.out" || fail "the page's own mailto: link did not reach the mail program"
  sleep 1
  [ "$(cat "$work/mailto.out")" = "mailto:game-server-page-link@kelvane.example" ] ||
    fail "the mail program was given: $(cat "$work/mailto.out")"
  [ ! -e "$work/foo-scheme.out" ] || fail "the foo-scheme handler was started with: $(cat "$work/foo-scheme.out")"
  pass "a click on a mailto: link in a frame was refused; one in the page itself went to the mail program"
  close_and_expect_clean_exit
}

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

case "$scenario" in
  first_start | offline_page | second_start | startup_failure | file_drop | mail_link) "$scenario" ;;
  page_drag | link_handlers | web_sandbox) "$scenario" ;;
  *) echo "unknown scenario $scenario" >&2; exit 2 ;;
esac
