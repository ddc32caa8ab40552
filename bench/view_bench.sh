#!/usr/bin/env bash
# The View menu's speed on 2 cores: the worst time from a change of Gain to
# the preview shown, from a load to the spectrum shown, and the longest the
# window's event loop is held while previews are recomputed at key-repeat
# speed, on a 4000 x 3000 and a 12000 x 9000 synthetic colour photograph.
#
# Environment:
#   SPECTREL_BUILD   build directory with the libraries (default: build)
#   BENCH_SIZES      "WxH ..." (default: "4000x3000 12000x9000")
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${SPECTREL_BUILD:-build}
[[ $build = /* ]] || build=$root/$build
out=$root/build/bench
mkdir -p "$out"
for lib in spectrel_window spectrel_view spectrel_run spectrel_band spectrel_imaging qel_imaging_signal qel_common; do
  [ -f "$build/src/lib$lib.a" ] || { echo "view_bench.sh: build $build first (cmake --build $build --target spectrel)" >&2; exit 1; }
done
g++ -std=c++20 -O2 -fPIC -I"$root/src" -I"$root/src/libs" $(pkg-config --cflags Qt6Widgets) \
  "$here/view_bench.cpp" -o "$out/view_bench" \
  "$build/src/libspectrel_window.a" "$build/src/libspectrel_view.a" "$build/src/libspectrel_run.a" \
  "$build/src/libspectrel_band.a" "$build/src/libspectrel_imaging.a" "$build/src/libqel_imaging_signal.a" \
  "$build/src/libqel_common.a" $(pkg-config --libs Qt6Widgets fftw3 zlib) -lpthread
for size in ${BENCH_SIZES:-4000x3000 12000x9000}; do
  photo=$out/view_photo_$size.jpg
  [ -f "$photo" ] || /usr/bin/python3 "$here/make_photo.py" "$photo" --width "${size%x*}" --height "${size#*x}"
  echo "== $size"
  taskset -c 0,1 "$out/view_bench" "$photo"
done
