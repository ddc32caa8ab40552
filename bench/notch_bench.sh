#!/usr/bin/env bash
# Detect on 2 cores: scikit-image's sample photographs at their own sizes and
# one scaled to a 4000 x 3000 photograph, each clean and with periodic
# patterns added; prints notch_bench's table (see bench/README.md).
#
# Environment:
#   SPECTREL_BUILD   build directory holding bin/notch_bench (default: build)
#   BENCH_SIZE       size of the large photograph (default: 4000x3000)
#   BENCH_PHOTOS     sample names for the native sizes (default: ten photographs)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${SPECTREL_BUILD:-build}
[[ $build = /* ]] || build=$root/$build
bench_bin=$build/bin/notch_bench
samples=/usr/lib/python3/dist-packages/skimage/data
[ -x "$bench_bin" ] || { echo "notch_bench.sh: build $bench_bin first (cmake --build $build --target notch_bench)" >&2; exit 1; }
[ -d "$samples" ] || { echo "notch_bench.sh: scikit-image's sample images are missing (python3-skimage)" >&2; exit 1; }
photos=()
for name in ${BENCH_PHOTOS:-astronaut.png camera.png chelsea.png coffee.png motorcycle_left.png rocket.jpg \
  hubble_deep_field.jpg retina.jpg moon.png coins.png}; do
  photos+=("$samples/$name")
done
cores=0,1
[ "$(nproc)" -ge 2 ] || cores=0
echo "== ${BENCH_SIZE:-4000x3000}, scaled"
taskset -c "$cores" "$bench_bin" --axes --size "${BENCH_SIZE:-4000x3000}" "$samples/motorcycle_left.png" "$samples/astronaut.png"
echo "== own sizes"
taskset -c "$cores" "$bench_bin" --axes "${photos[@]}"
