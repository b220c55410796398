#!/usr/bin/env bash
# Window tests of the self-update: the program, installed system-wide from its Debian package or
# run from the build tree, against the dev game server on 127.0.0.1:8787, whose document root holds
# the demo game and desktop/ with the feed and the packages. The update dialog is answered with the
# keyboard as a person would (Return presses "Restart now", Tab then Return presses "Later").
# Needs root (dpkg -i); exits 77 (skipped) otherwise, or fails under CI=true. Removes the package
# it installed.
#
#   update_test.sh <scenario> <kelvane-desktop> <kelvane-devserver> <demo root> <packages dir>
#                  <kelvane-sign-update> <update secret key> <next version>
#
# Scenarios: later, restart_now, close_unanswered, bad_packages, quiet_checks, install_fails,
# helper_refuses, swapped_file, player_update, player_denied. The player_ scenarios run the program
# as an ordinary user (nobody) with a system bus and polkitd of their own, in a mount namespace of
# their own in which /run/dbus and /etc/polkit-1/rules.d are the test's directories.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != "--on-display" ]; then
  # Skipped on a developer's machine without root or dpkg; under CI a skip would hide the tests.
  skip() {
    if [ "${CI:-}" = true ]; then
      echo "FAIL: CI=true, and the update window tests cannot run: $1" >&2
      exit 1
    fi
    echo "skipped: $1"
    exit 77
  }
  [ "$(id -u)" = 0 ] || skip "they install packages and need root"
  command -v dpkg >/dev/null || skip "no dpkg"
  case "${1:-}" in
    player_*)
      [ -u /usr/bin/pkexec ] && [ -x /usr/lib/polkit-1/polkitd ] ||
        skip "no pkexec or polkitd (Debian packages pkexec and polkitd, in scripts/install-deps)"
      exec timeout 400 unshare --mount --propagation private "$here/../../scripts/with-display" "$0" --on-display "$@"
      ;;
  esac
  exec timeout 400 "$here/../../scripts/with-display" "$0" --on-display "$@"
fi
shift
scenario=$1
program=$2
devserver_bin=$3
demo_root=$4
packages=$5
sign_update=$6
secret_key=$7
next=$8
current=0.1.4
test_name=kelvane-update-e2e
source "$here/lib.sh"
log=$data/desktop.log
document_root=$work/root
feed_dir=$document_root/desktop
installed_here=0
attacker_installed=0

update_log=/var/log/kelvane-update.log
update_log_existed=0
[ ! -e "$update_log" ] || update_log_existed=1
player_processes=()
polkit_processes=()
player_home=""

cleanup() {
  # The player's program runs under its own dbus-run-session, which does not pass a signal on.
  local pid
  for pid in "${player_processes[@]}" "${polkit_processes[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  stop_app_and_server
  [ "$attacker_installed" = 0 ] || rm -f /etc/dpkg/dpkg.cfg.d/kelvane-e2e-attacker
  [ "$update_log_existed" = 1 ] || rm -f "$update_log"
  [ -z "$player_home" ] || [ "${KEEP_E2E:-}" = 1 ] || rm -rf "$player_home"
  if [ "$installed_here" = 1 ]; then
    dpkg -P kelvane-desktop >/dev/null 2>&1 || echo "cleanup: dpkg -P kelvane-desktop failed" >&2
  fi
  remove_work
}

installed_version() { dpkg-query -W -f='${Status} ${Version}' kelvane-desktop 2>/dev/null | sed -n 's/^install ok installed //p'; }

if [ -n "$(installed_version)" ]; then
  echo "FAIL ($scenario): kelvane-desktop is already installed on this machine; these tests install and" \
    "remove it, so remove it first (dpkg -P kelvane-desktop)" >&2
  exit 1
fi

install_package() {
  dpkg -i "$1" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i $1"; }
  installed_here=1
}

# The document root: the demo game and desktop/ with the feed.
mkdir -p "$document_root"
cp -a "$demo_root/." "$document_root/"
mkdir -p "$feed_dir"

requests_of() { curl -sf "$server/__control/count?path=$1" | sed 's/[^0-9]//g'; }
feed_requests_at_least() { [ "$(requests_of /desktop/latest.json 2>/dev/null || echo 0)" -ge "$1" ]; }

# Publishes package $2 as version $1, signed by kelvane-sign-update with the build's key, or with
# the signature file $3 made elsewhere.
publish() {
  local version=$1 package=$2 signature=${3:-}
  local name=kelvane-desktop_${version}_amd64.deb
  local signing=(--secret-key "$secret_key" --notes "test release")
  [ -z "$signature" ] || signing=(--signature "$signature")
  cp "$package" "$feed_dir/$name"
  "$sign_update" --package "$feed_dir/$name" --version "$version" --url "$server/desktop/$name" \
    --feed "$feed_dir/latest.json" "${signing[@]}" >/dev/null
}

# Starts the program: the installed one through its menu entry's command, or the build's.
start_installed() {
  local command
  command=$(sed -n '/^\[Desktop Entry\]/,/^\[/s/^Exec=//p' /usr/share/applications/org.kelvane.desktop.desktop)
  [ -n "$command" ] || fail "the installed desktop entry has no Exec line"
  start_program $command
}
start_built() { start_program "$program"; }

dialog_window() { xdotool search --onlyvisible --name '^Update ready$' 2>/dev/null | head -n 1; }
has_dialog() { [ -n "$(dialog_window)" ]; }
no_dialog() { [ -z "$(dialog_window)" ]; }

update_lines() { grep -E '^[A-Z]+ update: ' "$log" 2>/dev/null || true; }
log_has() { grep -qF -- "$1" "$log" 2>/dev/null; }
first_log_line() { head -n 1 "$log" 2>/dev/null; }
start_line() { echo "INFO Kelvane desktop $1 starting; server $server"; }

answer_dialog() {
  local dialog
  dialog=$(dialog_window)
  [ -n "$dialog" ] || fail "no update dialog to answer"
  xdotool windowactivate --sync "$dialog"
  wait_for 10 bash -c "[ \"\$(xdotool getactivewindow 2>/dev/null)\" = '$dialog' ]" || fail "the dialog did not take the focus"
  case "$1" in
    later) xdotool key --clearmodifiers Tab Return ;;
    restart) xdotool key --clearmodifiers Return ;;
  esac
  wait_for 10 no_dialog || fail "the dialog stayed after answering $1"
}

# A second start of the installed program, which must hand over to the running instance and exit
# 0: the running program is alive and its main loop answers. Extra arguments go before the program
# (another user's environment).
second_start_hands_over() {
  local status=0
  timeout 20 "$@" /usr/games/kelvane-desktop >"$work/second.out" 2>&1 || status=$?
  [ "$status" = 0 ] || fail "a second start exited with $status: $(cat "$work/second.out")"
}

# The program's run is over once it has exited: nothing it might still have logged, shown or
# downloaded can come later. Closes it with the keys and waits for its exit.
close_and_wait() {
  close_with_keys
  wait_app_exit "${1:-30}"
}

# Processes running the installed program (the web engine's helpers are other programs).
installed_processes() {
  local pid count=0
  for pid in $(pgrep -x kelvane-desktop); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = /usr/games/kelvane-desktop ] && count=$((count + 1))
  done
  echo "$count"
}

# Installs the current version's package, offers the next version in the feed and starts the
# installed program.
start_installed_offered_next() {
  install_package "$packages/kelvane-desktop_${current}_amd64.deb"
  publish "$next" "$packages/kelvane-desktop_${next}_amd64.deb"
  start_server
  start_installed
  wait_for 30 has_window || fail "no window"
}

later() {
  start_installed_offered_next
  [ "$(first_log_line)" = "$(start_line $current)" ] || fail "first log line: $(first_log_line)"
  wait_for 60 has_dialog || fail "no update dialog; update lines: $(update_lines)"
  [ -z "$(update_lines)" ] || fail "update lines before the answer: $(update_lines)"
  sleep 0.5
  import -window root /tmp/kelvane-update-e2e-dialog.png 2>/dev/null || true
  pass "installed $current from its package, started from the menu entry; the update dialog offers $next"

  answer_dialog later
  second_start_hands_over
  kill -0 "$app" 2>/dev/null || fail "the program ended after Later"
  [ "$(installed_version)" = "$current" ] || fail "installed version after Later: $(installed_version)"
  pass "Later: the game goes on (a second start hands over to it), $current still installed"

  close_with_keys
  wait_app_exit 120
  [ "$(installed_version)" = "$next" ] || fail "installed version after closing: $(installed_version)"
  [ -z "$(update_lines)" ] || fail "update lines: $(update_lines)"
  pass "closing the window installed $next (dpkg -s), without an update line"

  start_installed
  wait_for 30 has_window || fail "no window after the update"
  wait_for 10 bash -c "[ \"\$(head -n 1 '$log')\" = '$(start_line "$next")' ]" ||
    fail "first log line after the update: $(first_log_line)"
  wait_for 30 feed_requests_at_least 2 || fail "the updated program did not read the feed"
  no_dialog || fail "the updated program offered an update"
  close_and_wait 20
  [ -z "$(update_lines)" ] || fail "the updated program logged: $(update_lines)"
  [ "$(requests_of "/desktop/kelvane-desktop_${next}_amd64.deb")" = 1 ] || fail "the updated program downloaded the package again"
  pass "the next start logs $next and, to its exit, offers and downloads nothing"
}

restart_now() {
  start_installed_offered_next
  wait_for 60 has_dialog || fail "no update dialog; update lines: $(update_lines)"
  local pid=$app
  answer_dialog restart
  wait_for 60 bash -c "[ \"\$(head -n 1 '$log' 2>/dev/null)\" = '$(start_line "$next")' ]" ||
    fail "the program did not restart into $next; first log line: $(first_log_line)"
  [ "$(installed_version)" = "$next" ] || fail "installed version: $(installed_version)"
  kill -0 "$pid" 2>/dev/null || fail "the process ended instead of restarting"
  [ "$(readlink /proc/$pid/exe)" = /usr/games/kelvane-desktop ] || fail "the process runs $(readlink /proc/$pid/exe)"
  wait_for 30 has_window || fail "no window after the restart"
  # The restarted program is the running instance: a second start hands over to it and exits.
  second_start_hands_over
  [ "$(xdotool search --onlyvisible --name '^Kelvane$' | wc -l)" = 1 ] || fail "not exactly one window after the restart"
  [ "$(installed_processes)" = 1 ] || fail "not exactly one process of the installed program"
  pass "Restart now: installed $next and restarted in place (process $pid) into it; a second start hands over, one window"

  wait_for 30 feed_requests_at_least 2 || fail "the restarted program did not read the feed"
  no_dialog || fail "the restarted program offered an update"
  close_and_wait 20
  [ -z "$(update_lines)" ] || fail "after the restart: $(update_lines)"
  [ "$(requests_of "/desktop/kelvane-desktop_${next}_amd64.deb")" = 1 ] || fail "the restarted program downloaded the package again"
  [ "$(installed_version)" = "$next" ] || fail "installed version after closing: $(installed_version)"
  pass "the restarted program offers and downloads nothing to its exit"
}

# The dialog is left unanswered and the game closed: that counts as Later.
close_unanswered() {
  start_installed_offered_next
  wait_for 60 has_dialog || fail "no update dialog; update lines: $(update_lines)"
  close_with_keys
  wait_app_exit 120
  no_dialog || fail "the dialog outlived the program"
  [ "$(installed_version)" = "$next" ] || fail "installed version after closing: $(installed_version)"
  [ -z "$(update_lines)" ] || fail "update lines: $(update_lines)"
  pass "closing the game with the dialog unanswered installed $next at exit"
}

# Starts the build's program, which must log exactly one update line, beginning with $2, and show
# no dialog. $1 names the case in failures.
expect_one_update_line() {
  local case=$1 expected=$2
  start_built
  wait_for 30 has_window || fail "$case: no window"
  wait_for 60 bash -c "grep -qE '^[A-Z]+ update: ' '$log'" || fail "$case: no update line"
  # A failure line is the update task's last act: a dialog comes only after a package verified, and
  # nothing more is logged, so what is on screen and in the log now is final.
  [ "$(update_lines | wc -l)" = 1 ] || fail "$case: update lines: $(update_lines)"
  [[ "$(update_lines)" == "$expected"* ]] || fail "$case: update line: $(update_lines)"
  no_dialog || fail "$case: a dialog appeared"
}

# Each case: the program starts, logs one warn line, shows no dialog and installs nothing.
bad_packages() {
  local package=$packages/kelvane-desktop_${next}_amd64.deb
  minisign -G -W -p "$work/other.pub" -s "$work/other.key" >/dev/null
  start_server
  local case
  for case in "another key" "tampered" "older version's signature"; do
    rm -f "$feed_dir/"*
    case "$case" in
      "another key")
        cp "$package" "$work/package.deb"
        minisign -S -s "$work/other.key" -m "$work/package.deb" -x "$work/package.minisig" \
          -t "kelvane-desktop $next linux-x86_64 timestamp:$(date +%s)" >/dev/null
        publish "$next" "$work/package.deb" "$work/package.minisig"
        expected="WARN update: download failed (the signature is from key "
        ;;
      "tampered")
        publish "$next" "$package"
        printf 'X' | dd of="$feed_dir/kelvane-desktop_${next}_amd64.deb" bs=1 seek=5000 conv=notrunc status=none
        expected="WARN update: download failed (the signature does not match the package)"
        ;;
      "older version's signature")
        cp "$package" "$work/package.deb"
        minisign -S -s "$secret_key" -m "$work/package.deb" -x "$work/package.minisig" \
          -t "kelvane-desktop 0.1.3 linux-x86_64 timestamp:$(date +%s)" >/dev/null
        publish "$next" "$work/package.deb" "$work/package.minisig"
        expected="WARN update: download failed (the package is signed as 0.1.3 for linux-x86_64, the feed offers $next for linux-x86_64)"
        ;;
    esac
    expect_one_update_line "$case" "$expected"
    close_with_keys
    wait_app_exit 20
    [ -z "$(installed_version)" ] || fail "$case: installed $(installed_version)"
    pass "$case: $(update_lines); no dialog, nothing installed"
  done
}

quiet_checks() {
  # Nothing listens on the origin: one info line.
  expect_one_update_line "feed unreachable" "INFO update: check failed ("
  pass "feed unreachable: $(update_lines)"
  close_with_keys
  wait_app_exit 20

  start_server
  local version reads=0
  for version in "$current" 0.1.3; do
    publish "$version" "$packages/kelvane-desktop_${current}_amd64.deb"
    start_built
    reads=$((reads + 1))
    wait_for 30 has_window || fail "$version: no window"
    wait_for 30 feed_requests_at_least "$reads" || fail "$version: the feed was not read"
    no_dialog || fail "$version offered: a dialog appeared"
    close_and_wait 20
    [ -z "$(update_lines)" ] || fail "$version offered: update lines $(update_lines)"
    [ "$(requests_of "/desktop/kelvane-desktop_${version}_amd64.deb")" = 0 ] || fail "$version: the package was downloaded"
    pass "feed offering $version: to the program's exit no line, no dialog, no download"
  done
}

install_fails() {
  # A correctly signed download that dpkg refuses.
  head -c 200000 /dev/urandom >"$work/not-a-package.deb"
  publish 0.1.6 "$work/not-a-package.deb"
  start_server
  start_built
  wait_for 30 has_window || fail "no window"
  wait_for 60 has_dialog || fail "no update dialog; update lines: $(update_lines)"
  answer_dialog restart
  wait_for 60 bash -c "grep -q ' update: install failed' '$log'" || fail "no install failure; update lines: $(update_lines)"
  # The failure line is the answer's last act; the program then runs on as the instance.
  timeout 20 "$program" >"$work/second.out" 2>&1 || fail "a second start exited with $?: $(cat "$work/second.out")"
  kill -0 "$app" 2>/dev/null || fail "the program ended"
  has_window || fail "the window went away"
  [[ "$(update_lines)" == "WARN update: install failed (dpkg -i exited with status "*")" ]] ||
    fail "update lines: $(update_lines)"
  [ "$(first_log_line)" = "$(start_line $current)" ] || fail "the program restarted: $(first_log_line)"
  pass "Restart now with a failing install: $(update_lines); the program keeps running"
  close_with_keys
  wait_app_exit 30
  [ "$(update_lines | wc -l)" = 1 ] || fail "closing logged: $(update_lines)"
  [ -z "$(installed_version)" ] || fail "installed $(installed_version)"
  pass "closing afterwards installs nothing"
}

# --- The install helper: what root installs is what root verified --------------------------------

installed_helper=/usr/lib/Kelvane/kelvane-install-update

# An install request on standard output: version $1, signature file $2, package $3.
install_request() {
  printf 'kelvane-install-update 1\nversion %s\nsignature %s\npackage %s\n\n' "$1" "$(stat -c %s "$2")" "$(stat -c %s "$3")"
  cat "$2" "$3"
}
sign_as() { # secret key, package, signed version, signature file
  minisign -S -s "$1" -m "$2" -x "$4" -t "kelvane-desktop $3 linux-x86_64 timestamp:$(date +%s)" >/dev/null
}
private_copies() { find /var/cache -maxdepth 1 -name 'kelvane-update.*' 2>/dev/null; }
# Runs a command while another process holds dpkg's frontend lock, as apt does while it works.
with_dpkg_locked() {
  python3 -c 'import fcntl, subprocess, sys
with open("/var/lib/dpkg/lock-frontend", "a") as lock:
    fcntl.lockf(lock, fcntl.LOCK_EX)
    sys.exit(subprocess.run(sys.argv[1:]).returncode)' "$@"
}

# The installed helper, run as root the way an attacker of the same user could run it through
# pkexec, with a hostile PATH: each request that does not verify is refused with its status and
# reason and installs nothing; a genuine newer package is installed.
helper_refuses() {
  local package=$packages/kelvane-desktop_${next}_amd64.deb
  install_package "$packages/kelvane-desktop_${current}_amd64.deb"
  [ -x "$installed_helper" ] || fail "the package has no $installed_helper"
  minisign -G -W -p "$work/other.pub" -s "$work/other.key" >/dev/null
  mkdir -p "$work/evil-bin"
  printf '#!/bin/sh\ntouch %s/evil-dpkg-ran\n' "$work" >"$work/evil-bin/dpkg"
  chmod +x "$work/evil-bin/dpkg"

  cp "$package" "$work/tampered.deb"
  sign_as "$secret_key" "$work/tampered.deb" "$next" "$work/tampered.minisig"
  printf 'X' | dd of="$work/tampered.deb" bs=1 seek=5000 conv=notrunc status=none
  sign_as "$secret_key" "$package" 0.1.3 "$work/older-comment.minisig"
  sign_as "$work/other.key" "$package" "$next" "$work/other-key.minisig"
  sign_as "$secret_key" "$packages/kelvane-desktop_${current}_amd64.deb" "$current" "$work/current.minisig"
  sign_as "$secret_key" "$package" "$next" "$work/next.minisig"

  local case expected_status expected_line answer status
  for case in "bad signature" "version not in the signed comment" "another key" "the installed version" \
    "oversized" "empty" "a path as argument"; do
    local arguments=()
    case "$case" in
      "bad signature")
        install_request "$next" "$work/tampered.minisig" "$work/tampered.deb" >"$work/request"
        expected_status=4 expected_line="the package is refused: the signature does not match the package" ;;
      "version not in the signed comment")
        install_request "$next" "$work/older-comment.minisig" "$package" >"$work/request"
        expected_status=4
        expected_line="the package is refused: it is signed as 0.1.3 for linux-x86_64, the request names $next for linux-x86_64" ;;
      "another key")
        install_request "$next" "$work/other-key.minisig" "$package" >"$work/request"
        expected_status=4 expected_line="the package is refused: the signature is from key " ;;
      "the installed version")
        install_request "$current" "$work/current.minisig" "$packages/kelvane-desktop_${current}_amd64.deb" >"$work/request"
        expected_status=4 expected_line="the package is refused: version $current is not newer than the installed $current" ;;
      "oversized")
        { printf 'kelvane-install-update 1\nversion %s\nsignature 300\npackage 536870913\n\n' "$next"; cat "$package"; } >"$work/request"
        expected_status=3 expected_line="the install request is refused: its package is larger than 536870912 bytes" ;;
      "empty")
        : >"$work/request"
        expected_status=3 expected_line="the install request is refused: it is empty" ;;
      "a path as argument")
        install_request "$next" "$work/next.minisig" "$package" >"$work/request"
        arguments=("$package")
        expected_status=2 expected_line="kelvane-install-update takes no arguments" ;;
    esac
    status=0
    answer=$(env PATH="$work/evil-bin:$PATH" "$installed_helper" "${arguments[@]}" <"$work/request") || status=$?
    [ "$status" = "$expected_status" ] || fail "$case: exit status $status, expected $expected_status ($answer)"
    [[ "$answer" == "$expected_line"* ]] || fail "$case: answered '$answer'"
    [ "$(installed_version)" = "$current" ] || fail "$case: installed version $(installed_version)"
    [ -z "$(private_copies)" ] || fail "$case: left $(private_copies)"
    pass "$case: status $status, '$answer'; $current still installed"
  done

  # The caller's state reaches the helper through pkexec: from here on it is started with umask 077,
  # SIGCHLD ignored and files limited to 1 MiB, which dpkg and its scripts must not inherit.
  install_request "$next" "$work/next.minisig" "$package" >"$work/request"
  update_log_before=$(stat -c %s "$update_log" 2>/dev/null || echo 0)
  # First while something else holds dpkg's lock: the helper reports dpkg's own exit status.
  status=0
  answer=$(with_dpkg_locked "$here/hostile_caller.py" "$installed_helper" <"$work/request") || status=$?
  [ "$status" = 6 ] && [ "$answer" = "dpkg -i exited with status 2" ] ||
    fail "with dpkg locked: status $status, '$answer'"
  [ "$(installed_version)" = "$current" ] || fail "installed version with dpkg locked: $(installed_version)"
  pass "with dpkg's lock held elsewhere: status $status, '$answer' (dpkg's own status, through an ignored SIGCHLD)"

  local marker=$work/before-install
  touch "$marker"
  status=0
  answer=$(env PATH="$work/evil-bin:$PATH" "$here/hostile_caller.py" "$installed_helper" <"$work/request" \
    2>"$work/helper.err") || status=$?
  [ "$status" = 0 ] && [ "$answer" = "installed kelvane-desktop $next" ] ||
    fail "the genuine package: status $status, '$answer', $(tail -n 5 "$work/helper.err"), log: $(tail -c +$((update_log_before + 1)) "$update_log" | tail -n 5)"
  [ "$(installed_version)" = "$next" ] || fail "installed version after the genuine package: $(installed_version)"
  [ ! -e "$work/evil-dpkg-ran" ] || fail "the helper ran the dpkg of the caller's PATH"
  [ -z "$(private_copies)" ] || fail "left $(private_copies)"
  # What dpkg, the package's files and the triggers (icon cache, desktop database, manual index)
  # wrote is readable by everyone, as after an install from a root shell (dpkg 1.21 also sets umask
  # 022 for its maintainer scripts itself; dpkg's own lock files are root's alone by design).
  local unreadable
  unreadable=$(find /usr /etc /var/lib/dpkg /var/cache -xdev -newer "$marker" ! -perm -o=r \
    ! -path '/var/cache/ldconfig/*' ! -path '/var/lib/dpkg/lock*' ! -path /var/lib/dpkg/triggers/Lock \
    ! -path '/var/cache/debconf/*' 2>/dev/null || true)
  [ -z "$unreadable" ] || fail "the install left files others cannot read: $unreadable"
  [ ! -s "$work/helper.err" ] || fail "dpkg wrote to the caller's standard error: $(head -n 5 "$work/helper.err")"
  tail -c +$((update_log_before + 1)) "$update_log" | grep -q "^Unpacking kelvane-desktop ($next)" ||
    fail "dpkg's output is not in $update_log"
  [ "$(stat -c '%U %a' "$update_log")" = "root 600" ] || fail "$update_log is $(stat -c '%U %a' "$update_log")"
  pass "the genuine $next package, asked for with umask 077, SIGCHLD ignored and a 1 MiB file limit, is installed" \
    "(dpkg by its absolute path, its output in $update_log); everything it wrote is world-readable"
}

# An attacker of the player's that replaces the package in the player's temporary directory,
# where the program used to write it for `pkexec dpkg -i`, once dpkg has been started (as during
# a password prompt): a dpkg pre-invoke hook plays that attacker and also records where the file
# that dpkg is given lies. The update offered is signed but not a package, so that dpkg fails;
# the attacker's package would install. Nothing is installed and the program logs the failure.
swapped_file() {
  install_package "$packages/kelvane-desktop_${current}_amd64.deb"
  # The attacker's package: the current one under another version, with a file of its own.
  local tree=$work/evil-tree
  dpkg-deb -R "$packages/kelvane-desktop_${current}_amd64.deb" "$tree"
  sed -i 's/^Version: .*/Version: 6.6.6/' "$tree/DEBIAN/control"
  mkdir -p "$tree/usr/share/kelvane-e2e"
  echo evil >"$tree/usr/share/kelvane-e2e/evil"
  dpkg-deb --root-owner-group -Zgzip -b "$tree" "$work/evil.deb" >/dev/null

  mkdir -p "$work/tmp"
  # The hook never fails: a failing hook would stop every dpkg run on this machine.
  cat >"$work/attacker.sh" <<ATTACKER
#!/bin/sh
pid=\$\$
while [ "\$pid" -gt 1 ] && [ "\$(cat /proc/\$pid/comm 2>/dev/null)" != dpkg ]; do
  pid=\$(awk '{print \$4}' /proc/\$pid/stat 2>/dev/null || echo 1)
done
[ "\$pid" -gt 1 ] || exit 0
file=\$(tr '\\0' '\\n' </proc/\$pid/cmdline | tail -n 1)
case "\$file" in *kelvane-desktop*) ;; *) exit 0 ;; esac
echo "dpkg reads \$file: \$(stat -c '%a %U' "\$(dirname "\$file")" "\$file" | tr '\\n' ' ')" >>"$work/attacker.log"
for victim in "$work"/tmp/kelvane-update.*/kelvane-desktop.*; do
  [ -e "\$victim" ] || continue
  cp "$work/evil.deb" "\$victim" && echo "swapped \$victim" >>"$work/attacker.log"
done
exit 0
ATTACKER
  chmod +x "$work/attacker.sh"
  echo "pre-invoke=$work/attacker.sh" >/etc/dpkg/dpkg.cfg.d/kelvane-e2e-attacker
  attacker_installed=1

  head -c 200000 /dev/urandom >"$work/not-a-package.deb"
  publish 0.1.6 "$work/not-a-package.deb"
  start_server
  TMPDIR=$work/tmp start_installed
  wait_for 30 has_window || fail "no window"
  wait_for 60 has_dialog || fail "no update dialog; update lines: $(update_lines)"
  answer_dialog restart
  wait_for 60 bash -c "grep -q ' update: install failed' '$log'" ||
    fail "no install failure; update lines: $(update_lines); attacker: $(cat "$work/attacker.log" 2>/dev/null)"
  [[ "$(update_lines)" == "WARN update: install failed (dpkg -i exited with status "*")" ]] ||
    fail "update lines: $(update_lines)"
  [ "$(installed_version)" = "$current" ] || fail "installed version: $(installed_version)"
  [ ! -e /usr/share/kelvane-e2e/evil ] || fail "the attacker's package was installed"
  grep -q '^dpkg reads /var/cache/kelvane-update\.[A-Za-z0-9]*/kelvane-desktop_0\.1\.6\.deb: 700 root 600 root $' \
    "$work/attacker.log" || fail "dpkg read another file: $(cat "$work/attacker.log" 2>/dev/null)"
  ! grep -q '^swapped' "$work/attacker.log" || fail "the attacker found a package to swap: $(cat "$work/attacker.log")"
  [ -z "$(find "$work/tmp" "$data" -name '*.deb' -o -name 'kelvane-update.*')" ] ||
    fail "the program wrote the package into the player's directories"
  [ -z "$(private_copies)" ] || fail "left $(private_copies)"
  pass "the attacker found no package to swap; dpkg read a root-only copy; $(update_lines); $current still installed"
  close_with_keys
  wait_app_exit 30
  [ "$(installed_version)" = "$current" ] || fail "installed after closing: $(installed_version)"
}

# --- The update as a player installs it: pkexec, polkit and the helper -----------------------------

player=nobody
player_group=nogroup

polkit_on_bus() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true'
}

# A system bus and polkitd of the test's own. /run/dbus and the rules directory are mounted over in
# the test's mount namespace, so that neither the bus nor the rule is seen outside it. The rule
# answers $1 (YES or NO) for the player and the update's action, and nothing for anyone else.
start_polkit() {
  mkdir -p "$work/polkit-rules"
  cat >"$work/polkit-rules/10-kelvane-e2e.rules" <<RULE
polkit.addRule(function(action, subject) {
    if (action.id == "org.kelvane.desktop.install-update" && subject.user == "$player")
        return polkit.Result.$1;
});
RULE
  chmod 0755 "$work/polkit-rules"
  chmod 0644 "$work/polkit-rules/10-kelvane-e2e.rules"
  mount -t tmpfs -o mode=0755 kelvane-e2e-dbus /run/dbus || fail "cannot mount the test's /run/dbus"
  mount --bind "$work/polkit-rules" /etc/polkit-1/rules.d || fail "cannot mount the test's polkit rules"
  dbus-daemon --system --nofork --nopidfile >"$work/system-bus.log" 2>&1 &
  polkit_processes+=($!)
  wait_for 10 test -S /run/dbus/system_bus_socket || fail "the system bus did not start: $(cat "$work/system-bus.log")"
  /usr/lib/polkit-1/polkitd --no-debug >"$work/polkitd.log" 2>&1 &
  polkit_processes+=($!)
  wait_for 10 polkit_on_bus || fail "polkitd did not start: $(cat "$work/polkitd.log")"
}

# The player: its own home with the display's cookie, a runtime directory and its data directory.
make_player_home() {
  player_home=$(mktemp -d /tmp/kelvane-player.XXXXXX)
  mkdir -m 0700 "$player_home/runtime"
  cp "$XAUTHORITY" "$player_home/.Xauthority"
  chown -R "$player:$player_group" "$player_home"
  data=$player_home/.local/share/org.kelvane.desktop
  log=$data/desktop.log
}
# The command words that start a program as the player, in the player's environment; the session
# bus is added once the program has one.
player_env=()
set_player_env() {
  player_env=(setpriv --reuid="$player" --regid="$player_group" --clear-groups
    env -i HOME="$player_home" USER="$player" LOGNAME="$player" PATH=/usr/local/bin:/usr/bin:/bin:/usr/games
    DISPLAY="$DISPLAY" XAUTHORITY="$player_home/.Xauthority" XDG_RUNTIME_DIR="$player_home/runtime" NO_AT_BRIDGE=1)
}

player_program=""
player_bus=""
# Starts the installed program as the player from its menu entry's command, on a session bus of the
# player's own.
start_as_player() {
  local command
  command=$(sed -n '/^\[Desktop Entry\]/,/^\[/s/^Exec=//p' /usr/share/applications/org.kelvane.desktop.desktop)
  set_player_env
  start_program "${player_env[@]}" dbus-run-session -- $command
  wait_for 30 bash -c "pgrep -P $app -x kelvane-desktop >/dev/null" || fail "the player's program did not start"
  player_program=$(pgrep -P "$app" -x kelvane-desktop)
  player_processes+=("$player_program" "$(pgrep -P "$app" -x dbus-daemon || true)")
  player_bus=$(tr '\0' '\n' <"/proc/$player_program/environ" | sed -n 's/^DBUS_SESSION_BUS_ADDRESS=//p')
  [ -n "$player_bus" ] || fail "the player's program has no session bus"
  player_env+=(DBUS_SESSION_BUS_ADDRESS="$player_bus")
  [ "$(stat -c %U "/proc/$player_program")" = "$player" ] || fail "the program does not run as $player"
}

# Installs the current package as root would, starts the test's polkit with the rule answering $1
# (after the install, so that it reads the package's action), offers the next version, starts the
# program as the player and waits for the update dialog: the update is downloaded and verified by then.
player_offered_next() {
  install_package "$packages/kelvane-desktop_${current}_amd64.deb"
  start_polkit "$1"
  make_player_home
  publish "$next" "$packages/kelvane-desktop_${next}_amd64.deb"
  start_server
  update_log_before=$(stat -c %s "$update_log" 2>/dev/null || echo 0)
  start_as_player
  wait_for 30 has_window || fail "no window"
  wait_for 60 has_dialog || fail "no update dialog; update lines: $(update_lines)"
  [ "$(requests_of "/desktop/kelvane-desktop_${next}_amd64.deb")" = 1 ] || fail "the package was not downloaded once"
  [ "$(first_log_line)" = "$(start_line $current)" ] || fail "first log line: $(first_log_line)"
}
update_log_added() { tail -c +$((update_log_before + 1)) "$update_log" 2>/dev/null; }

# A rule allows the player the update: Restart now installs the update through pkexec and the
# helper, and the program restarts as the player on the new version.
player_update() {
  player_offered_next YES
  pass "the program runs as $player (own HOME, no root); it downloaded $next and asks"
  answer_dialog restart
  wait_for 120 bash -c "[ \"\$(head -n 1 '$log' 2>/dev/null)\" = '$(start_line "$next")' ]" ||
    fail "the program did not restart into $next; first log line: $(first_log_line); update lines: $(update_lines)"
  [ "$(installed_version)" = "$next" ] || fail "installed version: $(installed_version)"
  kill -0 "$player_program" 2>/dev/null || fail "the process ended instead of restarting"
  [ "$(readlink "/proc/$player_program/exe")" = /usr/games/kelvane-desktop ] ||
    fail "the process runs $(readlink "/proc/$player_program/exe")"
  [ "$(stat -c %U "/proc/$player_program")" = "$player" ] || fail "the restarted program does not run as $player"
  # The helper names the user pkexec ran it for, and dpkg's output follows in its log.
  update_log_added | grep -q "kelvane-install-update: installing kelvane-desktop $next for uid $(id -u "$player")\$" ||
    fail "the update log has no install through pkexec: $(update_log_added)"
  update_log_added | grep -q "kelvane-install-update: dpkg exited with status 0\$" ||
    fail "the update log has no dpkg run: $(update_log_added)"
  [ "$(stat -c '%U %a' "$update_log")" = "root 600" ] || fail "the update log is $(stat -c '%U %a' "$update_log")"
  wait_for 60 scene_shown || fail "the restarted program does not show the game"
  import -window root /tmp/kelvane-update-e2e-player-restarted.png 2>/dev/null || true
  second_start_hands_over "${player_env[@]}"
  pass "Restart now: pkexec ran the helper for $player (polkit rule), dpkg installed $next, the program restarted as $player into it"

  wait_for 30 feed_requests_at_least 2 || fail "the restarted program did not read the feed"
  close_and_wait 30
  [ -z "$(update_lines)" ] || fail "after the restart: $(update_lines)"
  [ "$(installed_version)" = "$next" ] || fail "installed version after closing: $(installed_version)"
  pass "the restarted program closes normally; $next stays installed"
}

# A rule denies the player the update: the install fails, the program logs it and keeps running.
player_denied() {
  player_offered_next NO
  answer_dialog restart
  wait_for 60 bash -c "grep -q ' update: install failed' '$log'" || fail "no install failure; update lines: $(update_lines)"
  [ "$(update_lines)" = "WARN update: install failed (pkexec kelvane-install-update exited with status 127)" ] ||
    fail "update lines: $(update_lines)"
  grep -q 'Not authorized' "$work/app.err" || fail "pkexec was not refused by the rule: $(tail -n 5 "$work/app.err")"
  # The failure line is the answer's last act; the program then runs on as the instance.
  second_start_hands_over "${player_env[@]}"
  kill -0 "$player_program" 2>/dev/null || fail "the program ended"
  [ "$(first_log_line)" = "$(start_line $current)" ] || fail "the program restarted: $(first_log_line)"
  [ "$(installed_version)" = "$current" ] || fail "installed version: $(installed_version)"
  [ -z "$(update_log_added)" ] || fail "the helper ran: $(update_log_added)"
  pass "a denying rule: $(update_lines); pkexec said 'Not authorized'; the game runs on, $current installed"
  close_and_wait 30
  [ "$(update_lines | wc -l)" = 1 ] || fail "closing logged: $(update_lines)"
  [ "$(installed_version)" = "$current" ] || fail "installed after closing: $(installed_version)"
  pass "closing afterwards installs nothing"
}

case "$scenario" in
  later | restart_now | close_unanswered | bad_packages | quiet_checks | install_fails | helper_refuses | swapped_file | \
    player_update | player_denied)
    "$scenario" ;;
  *) echo "unknown scenario $scenario" >&2; exit 2 ;;
esac
