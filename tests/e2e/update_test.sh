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
# helper_refuses, swapped_file.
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

cleanup() {
  stop_app_and_server
  [ "$attacker_installed" = 0 ] || rm -f /etc/dpkg/dpkg.cfg.d/kelvane-e2e-attacker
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
  sleep 0.3
  case "$1" in
    later) xdotool key --clearmodifiers Tab Return ;;
    restart) xdotool key --clearmodifiers Return ;;
  esac
  wait_for 10 no_dialog || fail "the dialog stayed after answering $1"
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
  sleep 1
  kill -0 "$app" 2>/dev/null || fail "the program ended after Later"
  [ "$(installed_version)" = "$current" ] || fail "installed version after Later: $(installed_version)"
  pass "Later: the game goes on, $current still installed"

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
  sleep 2
  [ -z "$(update_lines)" ] && no_dialog || fail "the updated program offered an update: $(update_lines)"
  pass "the next start logs $next and offers nothing"
  close_with_keys
  wait_app_exit 20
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
  sleep 2
  [ "$(xdotool search --onlyvisible --name '^Kelvane$' | wc -l)" = 1 ] || fail "not exactly one window after the restart"
  [ "$(installed_processes)" = 1 ] || fail "not exactly one process of the installed program"
  pass "Restart now: installed $next and restarted in place (process $pid) into it, one window"

  # The restarted program is the running instance: a second start hands over and exits.
  timeout 20 /usr/games/kelvane-desktop >"$work/second.out" 2>&1 || fail "the second start exited with $?"
  [ "$(xdotool search --onlyvisible --name '^Kelvane$' | wc -l)" = 1 ] || fail "a second start opened a window"
  wait_for 30 feed_requests_at_least 2 || fail "the restarted program did not read the feed"
  sleep 2
  [ -z "$(update_lines)" ] && no_dialog || fail "after the restart: $(update_lines)"
  pass "the restarted program holds the single instance and offers nothing"
  close_with_keys
  wait_app_exit 20
  [ "$(installed_version)" = "$next" ] || fail "installed version after closing: $(installed_version)"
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
    sleep 3
    [ -z "$(update_lines)" ] || fail "$version offered: update lines $(update_lines)"
    no_dialog || fail "$version offered: a dialog appeared"
    [ "$(requests_of "/desktop/kelvane-desktop_${version}_amd64.deb")" = 0 ] || fail "$version: the package was downloaded"
    pass "feed offering $version: no line, no dialog, no download"
    close_with_keys
    wait_app_exit 20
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
  sleep 2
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

  status=0
  answer=$(env PATH="$work/evil-bin:$PATH" "$installed_helper" < <(install_request "$next" "$work/next.minisig" "$package") \
    2>"$work/helper.err") || status=$?
  [ "$status" = 0 ] && [ "$answer" = "installed kelvane-desktop $next" ] ||
    fail "the genuine package: status $status, '$answer', $(tail -n 5 "$work/helper.err")"
  [ "$(installed_version)" = "$next" ] || fail "installed version after the genuine package: $(installed_version)"
  [ ! -e "$work/evil-dpkg-ran" ] || fail "the helper ran the dpkg of the caller's PATH"
  [ -z "$(private_copies)" ] || fail "left $(private_copies)"
  pass "the genuine $next package is installed (dpkg by its absolute path), its private copy removed"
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

case "$scenario" in
  later | restart_now | close_unanswered | bad_packages | quiet_checks | install_fails | helper_refuses | swapped_file)
    "$scenario" ;;
  *) echo "unknown scenario $scenario" >&2; exit 2 ;;
esac
