#!/usr/bin/env bash
# The program against a root published in two steps (stamp nga, then stamp ngb with an added
# client file and asset) and served by nginx with exactly the README's kelvane-root.conf, on the
# dev build's origin 127.0.0.1:8787. nginx passes /api/ and /ws to a dev server that has no root,
# as a real site passes them to the game server; the dev server's record of the page's report
# (POST /api/report) is how the test sees the game ready, while everything the game loads comes
# from nginx, whose access log the test reads. Then `kelvane-publish --check` runs against nginx.
#
#   nginx_desktop_test.sh <kelvane-desktop> <kelvane-devserver> <kelvane-publish> <demo game> <README>
#
# As root it runs in a network namespace of its own, so that nginx can take the origin's port
# whatever else runs on the machine; otherwise where it is, one at a time with the other tests of
# that port.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

case "${1:-}" in
  --on-display) shift ;;
  --in-namespace)
    shift
    exec timeout 300 "$here/../../scripts/with-display" "$0" --on-display "$@"
    ;;
  *)
    if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
      exec unshare -n bash -c 'ip link set lo up && exec "$0" --in-namespace "$@"' "$0" "$@"
    fi
    exec "$0" --in-namespace "$@"
    ;;
esac
program=$1
devserver_bin=$2
publish=$3
demo_game=$4
readme=$5

scenario=nginx
test_name=kelvane-e2e-nginx
source "$here/lib.sh"
source "$here/nginx.sh"
cleanup() {
  # Before stop_app_and_server, whose wait would otherwise wait for nginx too.
  stop_nginx
  stop_app_and_server
  remove_work
}
[ -d "$demo_game/assets" ] || fail "$demo_game is not a game (build the demo_game target first)"

# --- the root: two publishes into one directory ------------------------------------------------
root=$work/root
"$publish" --game "$demo_game" --out "$root" --build nga-build --stamp nga >"$work/publish.out" ||
  fail "publish of stamp nga: $(cat "$work/publish.out")"
cp -r "$demo_game" "$work/game-b"
echo 'release notes' >"$work/game-b/client/notes.txt"
echo '{"added": true}' >"$work/game-b/assets/data/added.json"
"$publish" --game "$work/game-b" --out "$root" --build ngb-build --stamp ngb >>"$work/publish.out" ||
  fail "publish of stamp ngb: $(cat "$work/publish.out")"
pass "published stamps nga and ngb into one root: $(tail -n 1 "$work/publish.out")"

# --- the API behind nginx, nginx on the origin's port ---------------------------------------------
! curl -s -o /dev/null "$server/" || fail "something else listens on 127.0.0.1:8787"
api=http://127.0.0.1:8788
"$devserver_bin" --host 127.0.0.1 --port 8788 >"$work/devserver.log" 2>&1 &
devserver=$!
wait_for 10 curl -s -o /dev/null "$api/__control/state" || fail "the dev server did not start: $(cat "$work/devserver.log")"

# The site's own locations beside the README's block, as the README's server example has them.
cat >"$work/site-locations.conf" <<'CONF'
    location /api/ {
        proxy_pass http://127.0.0.1:8788;
    }
    location = /ws {
        proxy_pass http://127.0.0.1:8788;
        proxy_http_version 1.1;
        proxy_set_header Upgrade $http_upgrade;
        proxy_set_header Connection "upgrade";
    }
CONF
nginx_root_conf "$readme"
start_nginx "$root" 127.0.0.1:8787 "$work/site-locations.conf"
pass "nginx serves the root on 127.0.0.1:8787 with the README's kelvane-root.conf"

# --- the program ---------------------------------------------------------------------------------
# Without the seed beside it: the client build and every asset come from nginx.
mkdir -p "$work/unseeded/bin"
cp "$program" "$work/unseeded/bin/kelvane-desktop"
start_program "$work/unseeded/bin/kelvane-desktop"

reports() { curl -sf "$api/__control/requests" | python3 -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin) if r["method"] == "POST" and r["target"] == "/api/report"))'; }
report_count_above() { [ "$(reports 2>/dev/null || echo 0)" -gt "$1" ]; }

wait_for 30 has_window || fail "no window"
wait_for 90 report_count_above 0 || fail "the game sent no report"
curl -sf "$api/__control/requests" >"$work/requests.json"
python3 - "$work/requests.json" <<'PY' || fail "the game's checks did not all pass"
import json, sys
requests = json.load(open(sys.argv[1]))
report = json.loads([r for r in requests if r["target"] == "/api/report"][-1]["body"])
failed = {name: c["detail"] for name, c in report["checks"].items() if not c["ok"]}
if failed or not report.get("ready"):
    sys.exit("checks failed: %s" % json.dumps(failed))
if report.get("stamp") != "ngb":
    sys.exit("the page is on stamp %s, not ngb" % report.get("stamp"))
print("report: ready on stamp ngb, %d checks passed" % len(report["checks"]))
PY
pass "the game is ready on stamp ngb and all its checks pass"

# Everything the game loaded came from nginx: the listings, the manifest and the assets of stamp
# ngb, each answered 200 (or 304); the dev server behind it saw only API calls.
python3 - "$work/nginx/access.log" "$work/requests.json" <<'PY' || fail "what nginx served"
import json, sys
lines = [line.split() for line in open(sys.argv[1])]
def seen(test):
    return [l for l in lines if test(l[1])]
groups = {
    "listing": seen(lambda u: u in ("/files.json", "/version.json")),
    "manifest index": seen(lambda u: u == "/assets/v1/s.ngb/manifest/index.json"),
    "manifest shard": seen(lambda u: u.startswith("/assets/v1/s.ngb/manifest/") and not u.endswith("/index.json")),
    "asset": seen(lambda u: u.startswith("/assets/v1/s.ngb/") and "/manifest/" not in u),
    "client file": seen(lambda u: u.endswith((".js", ".css"))),
}
problems = [f"no {name} in nginx's access log" for name, found in groups.items() if not found]
for name, found in groups.items():
    problems += [f"{name} {uri} answered {status}" for method, uri, status in found if status not in ("200", "304")]
problems += [f"a request for stamp nga: {l[1]}" for l in lines if "/s.nga/" in l[1]]
behind = [r["target"] for r in json.load(open(sys.argv[2])) if not r["target"].startswith(("/api/", "/ws"))]
problems += [f"the dev server was asked for {t}" for t in behind]
if problems:
    sys.exit("\n".join(problems))
print("nginx served " + ", ".join(f"{len(found)} {name} requests" for name, found in groups.items()))
PY
pass "the listings, manifest, assets and client came from nginx with 200"

wait_for 30 scene_shown || fail "the window does not show the game's scene (colour $(colour_at 420 200))"
cp "$work/window.png" /tmp/kelvane-e2e-nginx.png
pass "the window shows the game (screenshot /tmp/kelvane-e2e-nginx.png)"

"$publish" --check "$server" >"$work/check.out" 2>&1 || fail "--check against nginx: $(cat "$work/check.out")"
grep -q 'stamp ngb: 0 bad$' "$work/check.out" || fail "--check printed: $(cat "$work/check.out")"
pass "--check against nginx: $(tail -n 1 "$work/check.out")"

close_with_keys
wait_app_exit 30
pass "closed; exit status 0"
