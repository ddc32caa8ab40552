#!/usr/bin/env bash
# check_lintian.sh BUILD_DIR: builds the Debian package and holds it to
# Debian's policy checker: no error and no warning (information tags pass).
# Exits 77, a skip, when lintian is not installed.
set -euo pipefail
build=$(cd "$1" && pwd)
if ! command -v lintian >/dev/null; then
  echo "lintian is not installed (Debian package lintian): skipped"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/spectrel_*.deb)
# lintian warns on standard error when run as root; its findings go to standard output.
if ! tags=$(lintian --fail-on error,warning "$deb" 2>"$scratch/lintian.err"); then
  echo "FAIL: lintian on $(basename "$deb"):" >&2
  echo "$tags" >&2
  grep -v 'root privileges' "$scratch/lintian.err" >&2 || true
  exit 1
fi
echo "lintian finds no error and no warning in $(basename "$deb")"
