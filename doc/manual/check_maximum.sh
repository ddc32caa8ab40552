#!/bin/sh
# Checks that spectrel-band gives IMAGE the harmonic maximum the manuals state.
# usage: check_maximum.sh SPECTREL_BAND IMAGE MAXIMUM [OPTION...]
# The maximum itself must be accepted as a limit and the next order refused
# as a usage error (status 2).
set -u
band=$1 image=$2 maximum=$3
shift 3
out=$(mktemp -d) || exit 1
trap 'rm -rf "$out"' EXIT

"$band" "$@" --lower "$maximum" --upper "$maximum" "$image" "$out/at.png"
at=$?
"$band" "$@" --upper $((maximum + 1)) "$image" "$out/above.png" 2>"$out/above.txt"
above=$?
if [ "$at" -ne 0 ] || [ "$above" -ne 2 ]; then
    echo "$image${*:+ $*}: the manuals state the harmonic maximum $maximum, but spectrel-band gave status $at for it and $above for $((maximum + 1)): $(cat "$out/above.txt")"
    echo "Bring the manuals' figures (sections 4 and 10, and the sample's own caption in make_sample.cpp) and this test up to date."
    exit 1
fi
echo "$image${*:+ $*}: harmonic maximum $maximum"
