#!/usr/bin/env bash
# Runs the web view probe on one page under a display of its own, with fresh page storage.
#   run_probe.sh <probe> <page>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
probe=$1
page=$2
storage=$(mktemp -d /tmp/kelvane-probe.XXXXXX)
trap 'rm -rf "$storage"' EXIT
timeout 120 "$here/../../scripts/with-display" "$probe" "$here/pages" "$page" "$storage"
