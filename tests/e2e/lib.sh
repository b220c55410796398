# Shared by the window tests of the program (desktop_test.sh, update_test.sh), sourced once they
# run on their display. Before sourcing, the script sets
#   scenario       the scenario's name, for failure messages
#   test_name      names the work directory and the failure screenshot in /tmp
#   devserver_bin  the kelvane-devserver program
# and, before it calls start_server, document_root: the directory the dev server serves.
# Sourcing makes $work (removed at exit unless KEEP_E2E=1; the program's output goes to
# $work/app.out and $work/app.err), points XDG_DATA_HOME into it ($data is the program's data
# directory) and stops at exit the program ($app) and the dev server ($devserver) still running.

server=http://127.0.0.1:8787
work=$(mktemp -d "/tmp/$test_name.XXXXXX")
export XDG_DATA_HOME=$work/data
data=$XDG_DATA_HOME/org.kelvane.desktop
devserver=""
app=""

stop_app_and_server() {
  [ -z "$app" ] || kill "$app" 2>/dev/null || true
  [ -z "$devserver" ] || kill "$devserver" 2>/dev/null || true
  wait 2>/dev/null || true
}
remove_work() {
  if [ "${KEEP_E2E:-}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
# A script with more to undo defines its own cleanup after sourcing.
cleanup() {
  stop_app_and_server
  remove_work
}
trap cleanup EXIT
trap 'exit 143' TERM INT

fail() {
  echo "FAIL ($scenario): $*" >&2
  if [ -f "$work/app.err" ]; then
    echo "--- program output" >&2
    tail -n 30 "$work/app.err" >&2
  fi
  import -window root "/tmp/$test_name-$scenario-failure.png" 2>/dev/null &&
    echo "screenshot: /tmp/$test_name-$scenario-failure.png" >&2
  exit 1
}
pass() { echo "ok: $*"; }

# Polls a command until it succeeds or `seconds` pass.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# Starts the dev server on the dev origin.
start_server() {
  ! curl -s -o /dev/null "$server/" || fail "something else listens on 127.0.0.1:8787"
  "$devserver_bin" --root "$document_root" --host 127.0.0.1 --port 8787 >"$work/devserver.log" 2>&1 &
  devserver=$!
  # Nothing listened before it started, so the answer is its own: it is up.
  wait_for 10 curl -s -o /dev/null "$server/__control/state" || fail "the dev server did not start: $(cat "$work/devserver.log")"
  kill -0 "$devserver" 2>/dev/null || fail "the dev server ended: $(cat "$work/devserver.log")"
}
stop_server() {
  kill "$devserver" 2>/dev/null || true
  wait "$devserver" 2>/dev/null || true
  devserver=""
}

# Starts the program: the command and its arguments.
start_program() {
  "$@" >>"$work/app.out" 2>>"$work/app.err" &
  app=$!
}
# Waits up to `seconds` for the program to end and returns its exit status.
wait_app_end() {
  local seconds=$1
  wait_for "$seconds" bash -c "! kill -0 $app 2>/dev/null" || fail "the program is still running after ${seconds}s"
  local status=0
  wait "$app" || status=$?
  app=""
  return "$status"
}
# The same, and the program must have exited 0.
wait_app_exit() {
  local status=0
  wait_app_end "$1" || status=$?
  [ "$status" = 0 ] || fail "the program exited with $status"
}

main_window() { xdotool search --onlyvisible --name '^Kelvane$' 2>/dev/null | head -n 1; }
any_main_window() { xdotool search --name '^Kelvane$' 2>/dev/null | head -n 1; }
has_window() { [ -n "$(main_window)" ]; }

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

close_with_keys() {
  local window
  window=$(main_window)
  [ -n "$window" ] || fail "no window to close"
  xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
}

# ---- What the page told the dev server ----------------------------------------------------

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

# What the window features page posted: the number of its events matching the Python condition
# `$1` (on the event `e`).
feature_events() { curl -sf "$server/__control/requests" | python3 -c '
import json, sys
events = [json.loads(r["body"]) for r in json.load(sys.stdin) if r["method"] == "POST" and r["target"] == "/api/window-features"]
print(sum(1 for e in events if eval(sys.argv[1])))' "$1"; }
# True once the page, from its first fullscreenchange into fullscreen on, reported the size WxH
# (in that event or in a resize after it).
page_sized_after_fullscreen() { curl -sf "$server/__control/requests" | python3 -c '
import json, sys
events = [json.loads(r["body"]) for r in json.load(sys.stdin) if r["method"] == "POST" and r["target"] == "/api/window-features"]
width, height = (int(v) for v in sys.argv[1].split("x"))
start = next((i for i, e in enumerate(events) if e["event"] == "fullscreenchange" and e["fullscreen"]), None)
sys.exit(0 if start is not None and any(e["event"] in ("fullscreenchange", "resize") and (e.get("width"), e.get("height")) == (width, height) for e in events[start:]) else 1)' "$1"; }
feature_event_seen() { [ "$(feature_events "$1" 2>/dev/null || echo 0)" -gt 0 ]; }

fullscreen_changes() { feature_events "e[\"event\"] == \"fullscreenchange\" and e[\"stage\"] == \"own-origin\" and e[\"fullscreen\"] == $1"; }
fullscreen_changes_are() { [ "$(fullscreen_changes True 2>/dev/null)" = "$1" ] && [ "$(fullscreen_changes False 2>/dev/null)" = "$2" ]; }

lock_changes() { feature_events "e[\"event\"] == \"pointerlockchange\" and e[\"stage\"] == \"own-origin\" and e[\"locked\"] == $1"; }
lock_changes_are() { [ "$(lock_changes True 2>/dev/null)" = "$1" ] && [ "$(lock_changes False 2>/dev/null)" = "$2" ]; }
