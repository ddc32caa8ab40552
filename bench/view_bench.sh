#!/usr/bin/env bash
# The View menu's speed on 2 cores: the worst time from a change of Gain to
# the preview shown (also with a soft edge and notches), from a load to the
# spectrum shown, and the longest the window's event loop is held while
# previews are recomputed at key-repeat speed, on a 4000 x 3000 and a
# 12000 x 9000 synthetic colour photograph, as it is (JPEG) and as a 16-bit
# TIFF (spectrel-band --depth 16 of it, everything kept), whose preview and
# spectrum are made of its own values.
#
# Environment:
#   SPECTREL_BUILD   build directory holding bin/view_bench (default: build)
#   BENCH_SIZES      "WxH ..." (default: "4000x3000 12000x9000")
#   BENCH_OUT        folder for the photographs (default: bench/ in the build directory)
#   BENCH_DEPTHS     "8", "16" or "8 16": the photographs' depths (default: "8 16")
#   BENCH_CPUS       CPU list for taskset (default: 0,1)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${SPECTREL_BUILD:-build}
[[ $build = /* ]] || build=$root/$build
bench_bin=$build/bin/view_bench
out=${BENCH_OUT:-$build/bench}
[[ $out = /* ]] || out=$root/$out
depths=${BENCH_DEPTHS:-8 16}
[ -x "$bench_bin" ] || { echo "view_bench.sh: build $bench_bin first (cmake --build $build --target view_bench)" >&2; exit 1; }
[[ " $depths " != *" 16 "* ]] || [ -x "$build/bin/spectrel-band" ] ||
  { echo "view_bench.sh: build $build/bin/spectrel-band first (cmake --build $build --target spectrel-band)" >&2; exit 1; }
mkdir -p "$out"
for size in ${BENCH_SIZES:-4000x3000 12000x9000}; do
  photo=$out/view_photo_$size.jpg
  [ -f "$photo" ] || /usr/bin/python3 "$here/make_photo.py" "$photo" --width "${size%x*}" --height "${size#*x}"
  for depth in $depths; do
    if [ "$depth" = 16 ]; then
      deep=$out/view_photo16_$size.tif
      [ -f "$deep" ] || "$build/bin/spectrel-band" --depth 16 --lower 0 --gain 100 "$photo" "$deep" >&2
      echo "== $size 16-bit"
      taskset -c "${BENCH_CPUS:-0,1}" "$bench_bin" --deep "$deep"
    else
      echo "== $size"
      taskset -c "${BENCH_CPUS:-0,1}" "$bench_bin" "$photo"
    fi
  done
done
