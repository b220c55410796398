#!/usr/bin/env bash
# Window tests of the program on the desktops players have, against the dev game server on
# 127.0.0.1:8787, each on a display of its own:
#
#   wayland       the main window scenario (start, the game's ready report, F11 and back, the
#                 page's fullscreen and Escape, a pointer lock and Escape, close in order) on
#                 weston's headless backend with GDK_BACKEND=wayland; keys and the pointer go
#                 through the compositor's own seat (weston_input.so), screenshots are the
#                 compositor's (weston-screenshooter)
#   unprivileged  the same scenario, under Xvfb with xdotool, as a user who is not root with a
#                 HOME of their own: the web process sandbox works, the data directory is made
#                 0700, and an open one is made private at the next start
#   high_density  GDK_SCALE=2 under Xvfb: the window, the page, the permission prompt and the
#                 save dialog are drawn with two device pixels to the logical one
#
#   players_test.sh <scenario> <kelvane-desktop> <kelvane-devserver> <demo root> [<weston_input.so>]
#
# The wayland scenario skips (status 77) where weston or the input module (built where
# libweston-10-dev is installed) is missing, and fails there instead under CI=true.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scripts=$here/../../scripts

if [ "${1:-}" != "--on-display" ]; then
  case "${1:-}" in
    wayland)
      if ! command -v weston >/dev/null || [ ! -f "${5:-}" ]; then
        why="weston or the weston input module is missing (scripts/install-deps installs weston and libweston-10-dev)"
        [ "${CI:-}" != true ] || { echo "FAIL (wayland): $why" >&2; exit 1; }
        echo "SKIPPED (wayland): $why"
        exit 77
      fi
      exec timeout 420 "$scripts/with-wayland" --input-module "$5" "$0" --on-display "$@"
      ;;
    unprivileged)
      if [ "$(id -u)" = 0 ]; then
        # Everything from the display on runs as the user, as in a player's session. setpriv keeps
        # the network namespace the test runs in.
        exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
          env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/nonexistent LANG=C.UTF-8 CI="${CI:-}" KEEP_E2E="${KEEP_E2E:-}" \
          timeout 420 "$scripts/with-display" "$0" --on-display "$@"
      fi
      exec timeout 420 "$scripts/with-display" "$0" --on-display "$@"
      ;;
    high_density)
      # 3840 x 2160 device pixels: a 1920 x 1080 screen of logical pixels at scale 2.
      exec timeout 420 "$scripts/with-display" --size 3840x2160x24 "$0" --on-display "$@"
      ;;
    *)
      echo "usage: $0 wayland|unprivileged|high_density <kelvane-desktop> <kelvane-devserver> <demo root> [<weston_input.so>]" >&2
      exit 2
      ;;
  esac
fi
shift
scenario=$1
program=$2
devserver_bin=$3
demo_root=$4

test_name=kelvane-players
document_root=$demo_root
source "$here/lib.sh"

# Device pixels per logical pixel.
scale=1

# ---- Driving the window: the compositor's seat on Wayland, xdotool on X11 --------------------
# Both give: window_geometry (the main window's page area on the screen, "X Y WIDTH HEIGHT" in
# device pixels), window_present, window_fullscreen_state, click_page X Y (CSS pixels of the
# page at zoom 1), press KEYS, move_pointer DX DY, close_window, screen_picture (the whole screen
# into $work/screen.png).

if [ -n "${WAYLAND_DISPLAY:-}" ]; then
  # One process passes the commands to the compositor's input module for the whole test: the
  # close is timed by polling the window, which a Python start per poll would make coarse.
  coproc SEAT {
    python3 -u -c '
import socket, sys
for line in sys.stdin:
    connection = socket.socket(socket.AF_UNIX)
    connection.connect(sys.argv[1])
    connection.sendall(line.encode())
    print(connection.makefile().readline().rstrip("\n"))
    connection.close()' "$WESTON_INPUT_SOCKET"
  }
  seat_pid=$SEAT_PID
  cleanup() {
    kill "$seat_pid" 2>/dev/null || true
    stop_app_and_server
    remove_work
  }
  # One command to the compositor's input module; prints its answer.
  seat() {
    local answer=""
    printf '%s\n' "$*" >&"${SEAT[1]}"
    IFS= read -r -t 30 answer <&"${SEAT[0]}" || true
    echo "$answer"
  }
  seat_do() {
    local answer
    answer=$(seat "$@")
    [ "$answer" = ok ] || fail "the compositor's seat, asked '$*', answered '$answer'"
  }
  # "X Y WIDTH HEIGHT fullscreen|windowed activated|inactive" of the window without its
  # client-side shadows, title bar included; "none" when it is not mapped.
  toplevel() { seat window "$1"; }
  window_present() { [ "$(toplevel Kelvane)" != none ]; }
  # GTK draws the title bar on Wayland: the page starts that far below the window's top.
  titlebar=""
  measure_titlebar() {
    local x y width height rest
    read -r x y width height rest <<<"$(toplevel Kelvane)"
    # The window opens with a page of 1280 x 800 (the features page reports its size below).
    titlebar=$((height - 800))
    [ "$titlebar" -ge 0 ] && [ "$titlebar" -lt 100 ] || fail "a window of height $height has no sane title bar"
  }
  window_geometry() {
    local x y width height state rest
    read -r x y width height state rest <<<"$(toplevel Kelvane)"
    [ "$state" = fullscreen ] && echo "$x $y $width $height" || echo "$x $((y + titlebar)) $width $((height - titlebar))"
  }
  window_fullscreen_state() { read -r _ _ _ _ state _ <<<"$(toplevel Kelvane)" && [ "$state" = fullscreen ]; }
  click_page() {
    local x y width height state rest
    read -r x y width height state rest <<<"$(toplevel Kelvane)"
    local top=$titlebar
    [ "$state" != fullscreen ] || top=0
    seat_do "pointer-in Kelvane|$1 $(($2 + top))"
    seat_do click
  }
  press() { seat_do "key $1"; }
  move_pointer() { seat_do "move $1 $2"; }
  # The close button at the right end of GTK's title bar, as a player closes the window.
  close_window() {
    local x y width height rest
    read -r x y width height rest <<<"$(toplevel Kelvane)"
    seat_do "pointer-in Kelvane|$((width - close_button_from_right)) $((titlebar / 2))"
    seat_do click
  }
  close_button_from_right=20
  # The compositor's own picture of its output (weston-screenshooter names it by the time).
  screen_picture() {
    rm -f "$WITH_WAYLAND_WORK"/wayland-screenshot-*.png
    (cd "$WITH_WAYLAND_WORK" && weston-screenshooter >/dev/null 2>&1) || return 1
    mv "$WITH_WAYLAND_WORK"/wayland-screenshot-*.png "$work/screen.png"
  }
else
  measure_titlebar() { :; }
  window_present() { [ -n "$(any_main_window)" ]; }
  # xwininfo rather than xdotool, whose position of a window the manager has framed is off by
  # the frame's edges.
  window_geometry() {
    local window
    window=$(main_window)
    [ -n "$window" ] || return 1
    xwininfo -id "$window" | awk '/Absolute upper-left X:/ { x = $4 } /Absolute upper-left Y:/ { y = $4 }
      /^ *Width:/ { w = $2 } /^ *Height:/ { h = $2 } END { print x, y, w, h }'
  }
  window_fullscreen_state() { xprop -id "$(main_window)" _NET_WM_STATE | grep -q _NET_WM_STATE_FULLSCREEN; }
  click_page() {
    local window
    window=$(main_window)
    xdotool windowactivate --sync "$window"
    xdotool mousemove --window "$window" $(($1 * scale)) $(($2 * scale)) click 1
  }
  press() { xdotool key --clearmodifiers "$1"; }
  move_pointer() { xdotool mousemove_relative -- "$1" "$2"; }
  close_window() { close_with_keys; }
  screen_picture() { import -window root "$work/screen.png" 2>/dev/null; }
fi

screen_size() { identify -format %wx%h "$work/screen.png"; }
# The colour of the last screen picture at a point of the page (CSS pixels), as "r g b".
page_colour() {
  local x y width height
  read -r x y width height <<<"$(window_geometry)"
  local px=$((x + $1 * scale)) py=$((y + $2 * scale))
  convert "$work/screen.png" -format "%[fx:int(255*p{$px,$py}.r)] %[fx:int(255*p{$px,$py}.g)] %[fx:int(255*p{$px,$py}.b)]" info:
}
# The demo's scene is sky blue at its top middle.
scene_on_screen() {
  screen_picture || return 1
  local r g b
  read -r r g b <<<"$(page_colour 420 200)"
  [ "$b" -gt 180 ] && [ "$r" -lt 170 ] && [ "$g" -gt 130 ]
}
# The window covers the screen and the features page's red corner mark is in the screen's
# bottom right corner.
fullscreen_on_screen() {
  window_fullscreen_state || return 1
  screen_picture || return 1
  local x y width height
  read -r x y width height <<<"$(window_geometry)"
  [ "$x $y ${width}x${height}" = "0 0 $(screen_size)" ] || return 1
  [ "$(convert "$work/screen.png" -format "%[fx:int(255*p{$((width - 5)),$((height - 5))}.r)] %[fx:int(255*p{$((width - 5)),$((height - 5))}.g)]" info:)" = "224 64" ]
}
windowed_on_screen() {
  ! window_fullscreen_state || return 1
  screen_picture || return 1
  local x y width height
  read -r x y width height <<<"$(window_geometry)"
  [ "${width}x${height}" != "$(screen_size)" ]
}

# The web processes run inside bubblewrap, in a mount namespace other than the program's.
web_processes_sandboxed() {
  python3 - "$app" <<'PY'
import os, sys
app = sys.argv[1]
tree = {}
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        text = open("/proc/%s/stat" % pid).read()
    except OSError:
        continue
    tree[pid] = (text[text.index("(") + 1:text.rindex(")")], text[text.rindex(")") + 2:].split()[1])
def chain(pid):
    names = []
    while pid in tree and pid != app:
        pid = tree[pid][1]
        names.append(tree.get(pid, ("?",))[0])
    return names if pid == app else None
web = [pid for pid, (name, _) in tree.items() if name.startswith("WebKitWebProc") and chain(pid)]
if not web:
    sys.exit("no web process under the program")
for pid in web:
    if "bwrap" not in chain(pid):
        sys.exit("web process %s runs outside bubblewrap: %s" % (pid, chain(pid)))
    if os.readlink("/proc/%s/ns/mnt" % pid) == os.readlink("/proc/%s/ns/mnt" % app):
        sys.exit("web process %s shares the program's mount namespace" % pid)
print("%d web process(es) inside bubblewrap, uid %d" % (len(web), os.stat("/proc/%s" % web[0]).st_uid))
PY
}

# Closing holds the window about 400 ms (the page is unloaded first), then the program exits 0.
close_in_order() {
  # Timed from before the close: load can only lengthen it, so under 400 ms is a real fault.
  local closed_at held_ms
  closed_at=$(date +%s%N)
  close_window
  while window_present; do
    [ $(($(date +%s%N) - closed_at)) -lt 30000000000 ] || fail "the window did not go away within 30 s"
    sleep 0.02
  done
  held_ms=$((($(date +%s%N) - closed_at) / 1000000))
  [ "$held_ms" -ge 390 ] || fail "the window went away after $held_ms ms; the close was not held"
  wait_app_exit 10
  pass "closed: the window held $held_ms ms, then gone; exit status 0"
}

# Starts the program and waits for the game's ready report with every check passed.
start_game() {
  start_program "$@"
  wait_for 60 window_present || fail "no window"
  measure_titlebar
  wait_for 90 report_count_above "$(reports 2>/dev/null || echo 0)" || fail "the game sent no report"
  check_report >/dev/null || fail "the game's checks did not all pass"
}

# Width, height and devicePixelRatio of each load of the window features page.
loaded_sizes() { curl -sf "$server/__control/requests" | python3 -c '
import json, sys
events = [json.loads(r["body"]) for r in json.load(sys.stdin) if r["method"] == "POST" and r["target"] == "/api/window-features"]
print(" ".join("%sx%s@%s" % (e["width"], e["height"], e.get("pixelRatio")) for e in events if e["event"] == "loaded"))'; }

# Opens the demo's window features page (its link sits last under the scene).
open_window_features() {
  click_page 700 683
  wait_for 30 feature_event_seen 'e["event"] == "loaded" and e["stage"] == "own-origin"' ||
    fail "the window features page did not load"
}

# The main window scenario: start, ready report, fullscreen and back, a pointer lock, close.
window_scenario() {
  local picture=$1
  start_server
  start_game "$program"
  wait_for 30 scene_on_screen || fail "the screen does not show the game's scene (colour $(page_colour 420 200))"
  cp "$work/screen.png" "$picture"
  pass "the game reported ready and the screen shows its scene (screenshot $picture)"
  local sandbox
  sandbox=$(web_processes_sandboxed) || fail "$sandbox"
  pass "$sandbox"

  open_window_features
  feature_event_seen 'e["event"] == "loaded" and e["width"] == 1280 and e["height"] == 800' ||
    fail "the page is not 1280 x 800: $(loaded_sizes)"

  press F11
  wait_for 20 fullscreen_on_screen || fail "F11 did not make the window fullscreen"
  pass "F11: the window covers the screen ($(screen_size))"
  press F11
  wait_for 20 windowed_on_screen || fail "F11 again did not leave fullscreen"
  [ "$(fullscreen_changes True)" = 0 ] || fail "F11 put the page's element into fullscreen"
  pass "F11 again: the window is back"

  click_page 140 65
  wait_for 20 fullscreen_changes_are 1 0 || fail "the page's requestFullscreen() had no fullscreenchange event"
  wait_for 20 fullscreen_on_screen || fail "the page's fullscreen did not make the window fullscreen"
  wait_for 20 page_sized_after_fullscreen "$(screen_size)" || fail "the page was not given the screen's size in fullscreen"
  cp "$work/screen.png" "${picture%.png}-fullscreen.png"
  pass "requestFullscreen() from a click: fullscreenchange, and the window and page cover the screen (screenshot ${picture%.png}-fullscreen.png)"
  press Escape
  wait_for 20 fullscreen_changes_are 1 1 || fail "Escape did not end the page's fullscreen"
  wait_for 20 windowed_on_screen || fail "the window stayed fullscreen after Escape"
  pass "Escape: the page's fullscreenchange, and the window is back"

  click_page 190 195
  wait_for 20 lock_changes_are 1 0 || fail "a click on the lock area did not lock the pointer"
  local step
  for step in 1 2 3 4 5; do
    move_pointer 12 7
    sleep 0.1
  done
  wait_for 20 feature_event_seen 'e["event"] == "moved" and e["x"] > 0 and e["y"] > 0' ||
    fail "no movementX/Y reached the page while locked: $(feature_events 'e["event"] == "moved"')"
  pass "requestPointerLock() from a click: locked, and the page got movementX/Y"
  press Escape
  wait_for 20 lock_changes_are 1 1 || fail "Escape did not release the lock"
  pass "Escape releases the lock"

  close_in_order
}

wayland() {
  # Where an X11 session left the window: Wayland tells the program no position to replace it.
  mkdir -p "$data"
  printf '{"width":1280,"height":800,"x":300,"y":200}' >"$data/window.json"
  window_scenario /tmp/kelvane-players-wayland.png
  [ "$(state_field x) $(state_field y)" = "300 200" ] ||
    fail "window.json holds the position $(state_field x) $(state_field y) after a Wayland session, not 300 200"
  pass "window.json keeps the position of the last X11 session"
}

mode_of() { stat -c %a "$1"; }

unprivileged() {
  [ "$(id -u)" != 0 ] || fail "the test runs as root"
  # A home directory of the player's own, as adduser makes one; the data directory is not there yet.
  export HOME=$work/home
  mkdir -m 0755 "$HOME"
  unset XDG_DATA_HOME
  data=$HOME/.local/share/org.kelvane.desktop

  window_scenario /tmp/kelvane-players-unprivileged.png
  local dir
  for dir in "$HOME/.local" "$HOME/.local/share" "$data"; do
    [ "$(mode_of "$dir")" = 700 ] || fail "$dir was made $(mode_of "$dir"), not 700"
  done
  [ -d "$data/webview" ] || fail "the web view keeps no storage in $data/webview"
  pass "user $(id -un) ($(id -u)): the data directory and the parents it made are 700; the web view's storage is inside"

  # An older version, or a umask of 022, left the directory open to every user of the machine.
  chmod 0755 "$data"
  start_game "$program"
  [ "$(mode_of "$data")" = 700 ] || fail "the open data directory stayed $(mode_of "$data")"
  pass "an open data directory (755) is made 700 at the next start"
  close_in_order
}

high_density() {
  # The save dialog opens in the player's home: one of the test's own, not the caller's.
  export HOME=$work/home
  mkdir -p "$HOME"
  # The native windows at scale 1 first: their sizes are the measure for scale 2.
  local prompt_1 prompt_2 save_1 save_2
  start_server
  start_game "$program"
  open_window_features
  click_page 500 58
  wait_for 30 prompt_present || fail "no permission prompt at scale 1"
  prompt_1=$(prompt_size)
  press Escape
  wait_for 10 bash -c "[ -z \"\$(xdotool search --onlyvisible --name '^Kelvane: permission\$')\" ]" || fail "Escape did not close the prompt"
  save_1=$(save_dialog_size)
  close_in_order

  scale=2
  export XDG_DATA_HOME=$work/data-2
  data=$XDG_DATA_HOME/org.kelvane.desktop
  curl -sf -X DELETE "$server/__control/requests" >/dev/null
  start_game env GDK_SCALE=2 "$program"
  local x y width height
  read -r x y width height <<<"$(window_geometry)"
  [ "${width}x${height}" = 2560x1600 ] || fail "the window is ${width}x${height} device pixels, not 2560x1600"
  wait_for 30 scene_on_screen || fail "the screen does not show the game's scene at scale 2 (colour $(page_colour 420 200))"
  convert "$work/screen.png" -crop "${width}x${height}+${x}+${y}" +repage /tmp/kelvane-players-high-density.png
  pass "GDK_SCALE=2: the window is 2560x1600 device pixels for its 1280x800 (screenshot /tmp/kelvane-players-high-density.png)"

  open_window_features
  feature_event_seen 'e["event"] == "loaded" and (e["width"], e["height"], e["pixelRatio"]) == (1280, 800, 2)' ||
    fail "the page is not 1280 x 800 at devicePixelRatio 2: $(loaded_sizes)"
  # The red mark, 40 CSS pixels square in the page's corner, covers 80 device pixels.
  screen_picture
  read -r x y width height <<<"$(window_geometry)"
  local corner
  for corner in 5 75; do
    [ "$(convert "$work/screen.png" -format "%[fx:int(255*p{$((x + width - corner)),$((y + height - corner))}.r)]" info:)" = 224 ] ||
      fail "the page's corner mark does not reach $corner device pixels from the corner"
  done
  pass "the page is 1280 x 800 CSS pixels at devicePixelRatio 2, its 40-pixel mark 80 device pixels wide"

  click_page 500 58
  wait_for 30 prompt_present || fail "no permission prompt at scale 2"
  prompt_2=$(prompt_size)
  sleep 1
  import -window root "$work/prompt.png" 2>/dev/null && cp "$work/prompt.png" /tmp/kelvane-players-high-density-prompt.png
  twice_the_size "$prompt_1" "$prompt_2" || fail "the prompt is $prompt_2 at scale 2 and $prompt_1 at scale 1"
  pass "the permission prompt is $prompt_2 device pixels at scale 2, $prompt_1 at scale 1 (screenshot /tmp/kelvane-players-high-density-prompt.png)"
  press Escape
  wait_for 10 bash -c "[ -z \"\$(xdotool search --onlyvisible --name '^Kelvane: permission\$')\" ]" || fail "Escape did not close the prompt"
  save_2=$(save_dialog_size /tmp/kelvane-players-high-density-save.png)
  twice_the_size "$save_1" "$save_2" || fail "the save dialog is $save_2 at scale 2 and $save_1 at scale 1"
  pass "the save dialog is $save_2 device pixels at scale 2, $save_1 at scale 1 (screenshot /tmp/kelvane-players-high-density-save.png)"
  close_in_order
  [ "$(state_field width)x$(state_field height)" = 1280x800 ] ||
    fail "window.json keeps $(state_field width)x$(state_field height), not the logical 1280x800"
  pass "window.json keeps the logical size, 1280x800"
}
prompt_window() { xdotool search --onlyvisible --name '^Kelvane: permission$' 2>/dev/null | head -n 1; }
prompt_present() { [ -n "$(prompt_window)" ]; }
prompt_size() {
  local WINDOW X Y WIDTH HEIGHT SCREEN
  eval "$(xdotool getwindowgeometry --shell "$(prompt_window)")"
  echo "${WIDTH}x${HEIGHT}"
}
# The game's download (the features page's "Save a replay") opens the save dialog, a native
# window of another kind: prints its size, takes a picture into $1 if given, and cancels it.
save_dialog() { xdotool search --onlyvisible --name '^Kelvane: save a file$' 2>/dev/null | head -n 1; }
save_dialog_size() {
  click_page 800 65
  wait_for 30 bash -c "[ -n \"\$(xdotool search --onlyvisible --name '^Kelvane: save a file\$')\" ]" ||
    fail "no save dialog for the game's download"
  local WINDOW X Y WIDTH HEIGHT SCREEN
  eval "$(xdotool getwindowgeometry --shell "$(save_dialog)")"
  [ -z "${1:-}" ] || import -window root "$1" 2>/dev/null || true
  xdotool windowactivate --sync "$(save_dialog)" key --clearmodifiers Escape
  wait_for 10 bash -c "[ -z \"\$(xdotool search --onlyvisible --name '^Kelvane: save a file\$')\" ]" ||
    fail "the save dialog stayed after Escape"
  echo "${WIDTH}x${HEIGHT}"
}
# Whether the second of two sizes ("WxH") is about twice the first in both directions.
twice_the_size() {
  python3 - "$1" "$2" <<'PY'
import sys
(w1, h1), (w2, h2) = ((int(v) for v in size.split("x")) for size in sys.argv[1:])
sys.exit(0 if 1.8 <= w2 / w1 <= 2.2 and 1.8 <= h2 / h1 <= 2.2 else 1)
PY
}
state_field() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get(sys.argv[2]))' "$data/window.json" "$1"; }

"$scenario"
