#!/usr/bin/env bash
# Runs a test program with KELVANE_TEST_SMALL_FS set to a 1 MiB tmpfs mounted in a private mount
# namespace, so that it can fill a file system without touching the machine's. Needs root; exits
# 77 (skipped) where a mount namespace cannot be made, or fails under CI=true, where a skip would
# hide the tests.
#   with_small_fs.sh <test program> [arguments...]
set -euo pipefail
if [ -z "${KELVANE_IN_MOUNT_NAMESPACE:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
    if [ "${CI:-}" = true ]; then
      echo "FAIL: CI=true, and the full-disk tests cannot run: no private mount namespace (needs root)" >&2
      exit 1
    fi
    echo "skipped: no private mount namespace (needs root)" >&2
    exit 77
  fi
  KELVANE_IN_MOUNT_NAMESPACE=1 exec unshare -m --propagation private "$0" "$@"
fi
small=$(mktemp -d /tmp/kelvane-small-fs.XXXXXX)
mount -t tmpfs -o size=1m kelvane-small "$small"
status=0
KELVANE_TEST_SMALL_FS=$small "$@" || status=$?
umount "$small"
rmdir "$small"
exit "$status"
