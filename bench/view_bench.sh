#!/usr/bin/env bash
# The View menu's speed on 2 cores: the worst time from a change of Gain to
# the preview shown (also with a soft edge and notches), from a load to the
# spectrum shown, and the longest the window's event loop is held while
# previews are recomputed at key-repeat speed, on a 4000 x 3000 and a
# 12000 x 9000 synthetic colour photograph.
#
# Environment:
#   SPECTREL_BUILD   build directory holding bin/view_bench (default: build)
#   BENCH_SIZES      "WxH ..." (default: "4000x3000 12000x9000")
#   BENCH_OUT        folder for the photographs (default: bench/ in the build directory)
#   BENCH_CPUS       CPU list for taskset (default: 0,1)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${SPECTREL_BUILD:-build}
[[ $build = /* ]] || build=$root/$build
bench_bin=$build/bin/view_bench
out=${BENCH_OUT:-$build/bench}
[[ $out = /* ]] || out=$root/$out
[ -x "$bench_bin" ] || { echo "view_bench.sh: build $bench_bin first (cmake --build $build --target view_bench)" >&2; exit 1; }
mkdir -p "$out"
for size in ${BENCH_SIZES:-4000x3000 12000x9000}; do
  photo=$out/view_photo_$size.jpg
  [ -f "$photo" ] || /usr/bin/python3 "$here/make_photo.py" "$photo" --width "${size%x*}" --height "${size#*x}"
  echo "== $size"
  taskset -c "${BENCH_CPUS:-0,1}" "$bench_bin" "$photo"
done
