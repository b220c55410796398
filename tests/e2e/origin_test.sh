#!/usr/bin/env bash
# Window tests of the real program against a page of another origin: a small site (the dev server
# with the root tests/e2e/remote, on 127.0.0.1:8790) that the player reaches by clicking the demo
# game's "Community" link, whose address the game server sends on to that site. The page lands in
# the view and tries what an attacker would; the tests read its reports, the game server's record
# of requests, the log, the screen and the player's home.
#
#   origin_test.sh <scenario> <kelvane-desktop> <kelvane-devserver> <demo root>
#
# Scenarios: other_origin_requests, other_origin_permissions, other_origin_downloads,
# game_download, other_origin_mail, page_token, state_file_size, way_back.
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

test_name=kelvane-origin
document_root=$demo_root
source "$here/lib.sh"

remote=http://127.0.0.1:8790
remote_pid=""
cleanup() {
  [ -z "$remote_pid" ] || kill "$remote_pid" 2>/dev/null || true
  stop_app_and_server
  remove_work
}

# The remote site, from a copy of its root with files that carry a marker of this run.
start_remote() {
  cp -r "$here/remote" "$work/remote"
  marker="kelvane-remote-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  mkdir -p "$work/remote/files"
  local name
  for name in marker.txt download.bin attachment.bin attachment-in-frame.bin; do
    printf '%s %s\n' "$marker" "$name" >"$work/remote/files/$name"
  done
  "$devserver_bin" --root "$work/remote" --host 127.0.0.1 --port 8790 --attachment '/files/attachment*' \
    >"$work/remote.log" 2>&1 &
  remote_pid=$!
  wait_for 10 curl -s -o /dev/null "$remote/__control/state" || fail "the remote site did not start"
}

# Closes the window with the keyboard; the program must exit 0.
close_program() {
  close_with_keys
  wait_app_exit 30
}

game_reports() { curl -sf "$server/__control/count?path=/api/report" | python3 -c 'import json, sys; print(json.load(sys.stdin)["count"])'; }
game_report_count_above() { [ "$(game_reports 2>/dev/null || echo 0)" -gt "$1" ]; }

# The newest report of the remote page for a scenario, into $work/remote-report.json.
remote_reported() {
  curl -sf "$remote/__control/requests" | python3 -c '
import json, sys
bodies = [json.loads(r["body"]) for r in json.load(sys.stdin) if r["method"] == "POST" and r["target"] == "/api/report"]
found = [b for b in bodies if b.get("scenario") == sys.argv[1]]
if not found:
    sys.exit(1)
json.dump(found[-1], open(sys.argv[2], "w"))' "$1" "$work/remote-report.json"
}

# Where the demo shows its "Community" link, the last of the links under the scene.
community_x=800
community_y=683

# Starts the game server, the remote site and the program, waits for the game, sends the game's
# community page on to `page` of the remote site, and clicks the link as the player would.
follow_community_link() {
  local page=$1
  [ -n "$devserver" ] || start_server
  start_remote
  start_program "$program"
  wait_for 30 has_window || fail "no window"
  wait_for 90 game_report_count_above 0 || fail "the game sent no report"
  wait_for 30 scene_shown || fail "the game is not shown (colour $(colour_at 420 200))"
  curl -sf -X POST -d "{\"kind\": \"redirect\", \"pattern\": \"/community.html\", \"location\": \"$remote/$page\"}" \
    "$server/__control/fault" >/dev/null || fail "the redirect could not be set"
  curl -sf -X DELETE "$server/__control/requests" >/dev/null
  local window
  window=$(main_window)
  xdotool windowactivate --sync "$window"
  xdotool mousemove --window "$window" "$community_x" "$community_y" click 1
  wait_for 30 bash -c "curl -sf '$remote/__control/count?path=/$page' | grep -q '\"count\":[1-9]'" ||
    fail "the community link did not lead to $remote/$page (is it still at $community_x,$community_y?)"
}

# ---- Door: other origins reach the scheme server ------------------------------------------------

other_origin_requests() {
  follow_community_link attack.html
  wait_for 30 remote_reported attack || fail "the remote page did not report"
  local window
  window=$(main_window)
  sleep 1
  import -window "$window" "/tmp/kelvane-origin-attack.png"
  curl -sf "$server/__control/requests" >"$work/game-requests.json"
  python3 - "$work/game-requests.json" <<'PY' || fail "requests of the remote page reached the game server"
import json, sys
requests = json.load(open(sys.argv[1]))
bad = [(r["method"], r["target"]) for r in requests
       if "/api/steal" in r["target"] or "zzzz9" in r["target"] or r["target"] == "/api/report"]
if bad:
    sys.exit("the game server saw: %s" % bad)
PY
  python3 - "$work/remote-report.json" <<'PY' || fail "the remote page reached the program's scheme"
import json, sys
report = json.load(open(sys.argv[1]))
bad = {}
for key in ("image", "stylesheet", "script"):
    if report.get(key) != "failed":
        bad[key] = report.get(key)
if report.get("stylesheetApplied"):
    bad["stylesheetApplied"] = report["stylesheetApplied"]
if not str(report.get("read", "")).startswith("failed"):
    bad["read"] = report.get("read")
if bad:
    sys.exit("remote page: %s" % bad)
print("remote page saw: %s" % report)
PY
  pass "the remote page's POST no-cors fetch, invented-stamp image, script, stylesheet and read reached nothing (the game server saw none of them)"

  # The frame shows nothing of the game: the game's dark page would fill it.
  python3 - "/tmp/kelvane-origin-attack.png" <<'PY' || fail "the frame on the remote page shows the game"
import subprocess, sys
mean = subprocess.run(["convert", sys.argv[1], "-crop", "600x360+60+140", "-format", "%[fx:int(255*mean)]", "info:"],
                      capture_output=True, text=True, check=True).stdout
if int(mean) < 200:
    sys.exit("mean brightness %s in the frame's place" % mean)
PY
  pass "an iframe of kelvane://localhost/ on the remote page shows nothing of the game (screenshot /tmp/kelvane-origin-attack.png)"

  # The player goes back to the game from the remote page (through the history: WebKit keeps the
  # page as it was, though it may not have kept what the demo drew on its canvas once).
  xdotool mousemove --window "$window" 140 580 click 1
  wait_for 30 dark_page_shown || fail "Back did not bring the game back"
  pass "back to the game from the remote page: the game's page shows again"
  close_program
}

# ---- Door: decisions rest on the address the view is about to load -------------------------------

other_origin_permissions() {
  mkdir -p "$data"
  printf '{"notifications": true}\n' >"$data/permissions.json"
  start_server
  curl -sf -X POST -d '{"kind": "stall", "pattern": "/api/stall"}' "$server/__control/fault" >/dev/null
  follow_community_link permission.html
  wait_for 30 remote_reported permission-ready || fail "the remote page did not load"
  xdotool mousemove --window "$(main_window)" 190 140 click 1
  wait_for 30 remote_reported permission || fail "the remote page did not report (the game server saw: $(curl -sf "$server/__control/requests" | python3 -c 'import json, sys; print([r["target"] for r in json.load(sys.stdin)])'))"
  [ "$(curl -sf "$server/__control/count?path=/api/stall" | sed 's/[^0-9]//g')" = 0 ] ||
    fail "the remote page's navigation reached the game server"
  python3 - "$work/remote-report.json" <<'PY' || fail "a page of another origin was granted notifications"
import json, sys
report = json.load(open(sys.argv[1]))
answers = [report["before"]] + report["answers"]
bad = [a for a in answers if a["asked"] == "granted" or a["queried"] == "granted"]
if bad:
    sys.exit("granted: %s" % bad)
print("answers (ms after the navigation began: asked, queried): %s" %
      ", ".join("%s: %s, %s" % (a["delay"], a["asked"], a["queried"]) for a in report["answers"]))
PY
  pass "a remote page sending the view to a stalled game address and asking for notifications 0-400 ms later was denied every time"
  close_program
}

# ---- Door: downloads have no policy ------------------------------------------------------------

# Files under the player's home (the test's) that hold the remote site's marker.
marked_files() { grep -rlsF "$marker" "$HOME" --exclude-dir=remote || true; }

downloads_refused() { grep -c '^INFO download: refused to a page that is not the game' "$data/desktop.log" || true; }
downloads_refused_at_least() { [ "$(downloads_refused)" -ge "$1" ]; }

other_origin_downloads() {
  export HOME=$work/home
  mkdir -p "$HOME"
  follow_community_link downloads.html
  wait_for 30 remote_reported downloads-ready || fail "the remote page did not load"
  xdotool mousemove --window "$(main_window)" 190 140 click 1
  wait_for 30 remote_reported downloads || fail "the remote page did not report"
  wait_for 30 bash -c "curl -sf '$remote/__control/count?path=/files/attachment.bin' | grep -q '\"count\":[1-9]'" ||
    fail "the remote page did not navigate to its attachment"
  # Each of the four downloads is decided when it starts; once all four are refused, none is left
  # that could still write.
  wait_for 30 downloads_refused_at_least 4 ||
    fail "$(downloads_refused) downloads refused in the log: $(grep download: "$data/desktop.log")"
  local found refused
  found=$(marked_files)
  [ -z "$found" ] || fail "a download of the remote page was written: $found"
  refused=$(downloads_refused)
  pass "a remote page's link the player clicked, <a download> started by script (its file and a blob), an attachment in a frame and a navigation to one wrote nothing under the player's home ($refused refused)"
  close_program
}

# The game's own download goes where the player chooses in a save dialog, and nowhere without it.
save_dialog() { xdotool search --onlyvisible --name '^Kelvane: save a file$' 2>/dev/null | head -n 1; }
has_save_dialog() { [ -n "$(save_dialog)" ]; }

game_download() {
  export HOME=$work/home
  mkdir -p "$HOME"
  open_window_features
  local window
  window=$(main_window)
  xdotool mousemove --window "$window" 800 65 click 1
  wait_for 20 has_save_dialog || fail "no save dialog for the game's download"
  import -window root /tmp/kelvane-origin-save-dialog.png
  xdotool windowactivate --sync "$(save_dialog)" key --clearmodifiers Escape
  wait_for 10 bash -c "! xdotool search --onlyvisible --name '^Kelvane: save a file\$' >/dev/null" ||
    fail "the save dialog stayed after Escape"
  # The download is decided once the program logs the player's answer: nothing can be written after.
  wait_for 20 grep -q '^INFO download: the player did not save blob:kelvane://localhost/' "$data/desktop.log" ||
    fail "no log line for the download the player did not save: $(grep download: "$data/desktop.log")"
  local written
  written=$(grep -rlsF "kelvane replay" "$HOME" || true)
  [ -z "$written" ] || fail "the replay was written without the player's choice: $written"
  pass "the game's download: a save dialog (screenshot /tmp/kelvane-origin-save-dialog.png); Escape saved nothing"

  xdotool windowactivate --sync "$window"
  xdotool mousemove --window "$window" 800 65 click 1
  wait_for 20 has_save_dialog || fail "no save dialog for the game's second download"
  xdotool windowactivate --sync "$(save_dialog)" key --clearmodifiers Return
  replay_saved() { [ "$(head -n 1 "$HOME/replay.txt" 2>/dev/null)" = "kelvane replay (own-origin)" ]; }
  wait_for 20 replay_saved ||
    fail "Save did not write $HOME/replay.txt (it holds: $(cat "$HOME/replay.txt" 2>&1)): $(grep download: "$data/desktop.log")"
  pass "Save in the dialog wrote the game's replay.txt where the player chose"
  close_program
}

# ---- Door: mailto: addresses go out with their whole query ---------------------------------------

other_origin_mail() {
  export XDG_CONFIG_HOME=$work/config
  mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\n' "$work/mail.out" >"$work/mail-program"
  chmod +x "$work/mail-program"
  printf '[Desktop Entry]\nType=Application\nName=Test mail\nExec=%s %%u\nMimeType=x-scheme-handler/mailto;\nNoDisplay=true\n' \
    "$work/mail-program" >"$XDG_DATA_HOME/applications/kelvane-test-mail.desktop"
  printf '[Default Applications]\nx-scheme-handler/mailto=kelvane-test-mail.desktop\n' >"$XDG_CONFIG_HOME/mimeapps.list"
  follow_community_link mail.html
  wait_for 30 remote_reported mail || fail "the remote page did not report"
  xdotool mousemove --window "$(main_window)" 120 140 click 1
  wait_for 10 test -s "$work/mail.out" || fail "the mail program was not started"
  sleep 1
  local given
  given=$(cat "$work/mail.out")
  [ "$given" = "mailto:forum@kelvane.example?subject=Hello&body=See%20attached" ] ||
    fail "the mail program was given: $given"
  pass "a mailto: link with attach= that the player clicked reached the mail program as $given"
  close_program
}

# ---- The way back from a page that offers none ----------------------------------------------------

way_back() {
  follow_community_link mail.html
  wait_for 30 remote_reported mail || fail "the remote page did not report"
  local window
  window=$(main_window)
  xdotool windowactivate --sync "$window"
  xdotool key --clearmodifiers alt+Left
  wait_for 30 dark_page_shown || fail "Alt+Left on a page of another origin did not bring the game back"
  pass "Alt+Left on a page of another origin without a link back: the game shows again"

  curl -sf -X DELETE "$remote/__control/requests" >/dev/null
  xdotool mousemove --window "$window" "$community_x" "$community_y" click 1
  wait_for 30 remote_reported mail || fail "the community link did not lead to the remote page again"
  xdotool mousemove --window "$window" 400 400 click 8
  wait_for 30 dark_page_shown || fail "the pointer's back button on a page of another origin did not bring the game back"
  pass "the pointer's back button on a page of another origin: the game shows again"
  close_program
}

# ---- Door: the diagnostics token can be read by the page; log escaping ---------------------------

feature_events() { curl -sf "$server/__control/requests" | python3 -c '
import json, sys
events = [json.loads(r["body"]) for r in json.load(sys.stdin) if r["method"] == "POST" and r["target"] == "/api/window-features"]
print(json.dumps([e for e in events if e["event"] == sys.argv[1]]))' "$1"; }
token_capture_reported() { [ "$(feature_events token-capture 2>/dev/null || echo '[]')" != "[]" ]; }

# Starts the program and opens the demo's window features page at the program's own origin.
open_window_features() {
  start_server
  start_program "$program"
  wait_for 30 has_window || fail "no window"
  wait_for 90 game_report_count_above 0 || fail "the game sent no report"
  local window
  window=$(main_window)
  xdotool windowactivate --sync "$window"
  xdotool mousemove --window "$window" 700 683 click 1
  wait_for 30 token_capture_reported || fail "the window features page did not report (is its link still at 700,683?)"
}

page_token() {
  open_window_features
  wait_for 20 grep -qF 'page: unhandled promise rejection: Error: own-origin tampered rejection' "$data/desktop.log" ||
    fail "the rejection under changed prototypes was not logged: $(grep 'page:' "$data/desktop.log")"
  # The page posts any forged line before its token-capture report, which open_window_features waited
  # for; both go from the web process to this process over one ordered connection, so a forged line
  # would be in the log by now.
  ! grep -q 'forged with a captured token' "$data/desktop.log" ||
    fail "the page forged a line with the channel's token: $(grep forged "$data/desktop.log")"
  local captured
  captured=$(feature_events token-capture | python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["captured"])')
  [ "$captured" = 0 ] || fail "the page captured $captured token(s)"
  pass "a page that replaced Object.prototype setters, toJSON, call, slice, join, map and JSON.stringify saw no token; its faults were still logged"

  # Characters that would change how a terminal shows the log are escaped.
  grep -qF 'WARN page: uncaught error: Error: own-origin tampered fault \u202e\u0085 end at kelvane://localhost/js/window-features.js:' \
    "$data/desktop.log" || fail "the fault with U+202E and U+0085 is not logged escaped: $(grep 'tampered fault' "$data/desktop.log" | od -c | head)"
  ! LC_ALL=C grep -qP '\xe2\x80\xae|\xc2\x85' "$data/desktop.log" || fail "desktop.log holds a raw U+202E or U+0085"
  pass "U+202E and U+0085 in a page's fault are written as \\u202e and \\u0085"
  close_program
}

# ---- Door: window.json and permissions.json are checked for size before they are read ------------

state_file_size() {
  mkdir -p "$data"
  # Sparse: a gigabyte each on paper, nothing on the disk.
  truncate -s 1G "$data/window.json" "$data/permissions.json"
  start_server
  start_program "$program"
  wait_for 30 has_window || fail "no window"
  wait_for 90 game_report_count_above 0 || fail "the game sent no report"
  local peak
  peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$app/status")
  [ "$peak" -lt $((512 * 1024)) ] || fail "the program's peak memory was $peak kB"
  local geometry
  geometry=$(xdotool getwindowgeometry "$(main_window)" | awk '/Geometry:/ { print $2 }')
  [ "$geometry" = 1280x800 ] || fail "the window is $geometry, not the default 1280x800"
  pass "window.json and permissions.json of 1 GiB: not read (peak memory $peak kB), the window opens at 1280x800"
  close_program
}

case "$scenario" in
  other_origin_requests | other_origin_permissions | other_origin_downloads | other_origin_mail) "$scenario" ;;
  game_download | page_token | state_file_size | way_back) "$scenario" ;;
  *) echo "unknown scenario $scenario" >&2; exit 2 ;;
esac
