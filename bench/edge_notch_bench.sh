#!/usr/bin/env bash
# What soft edges and notches cost: spectrel-band --verbose's processing
# stage with each filter against the hard band's, on 2 cores, each filter run
# beside a hard band in every round; prints the medians of the rounds' own
# ratios (see bench/README.md).
#
# Environment:
#   SPECTREL_BUILD   build directory holding bin/spectrel-band (default: build)
#   BENCH_BEFORE     build directory of another tree, run beside this one in every round (default: none)
#   BENCH_SIZE       size of the synthetic photo (default: 4000x3000)
#   BENCH_ROUNDS     rounds, each running every filter once beside a hard band (default: 7)
#   BENCH_CPUS       CPU list for taskset (default: 0,1)
#   BENCH_OUT        folder for the photo and outputs (default: bench/edge_notch in the build directory)
#   PYTHON           interpreter with numpy and PIL (default /usr/bin/python3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
absolute() { if [[ $1 = /* ]]; then echo "$1"; else echo "$root/$1"; fi; }
build=$(absolute "${SPECTREL_BUILD:-build}")
out=$(absolute "${BENCH_OUT:-$build/bench/edge_notch}")
py=${PYTHON:-/usr/bin/python3}
size=${BENCH_SIZE:-4000x3000}
width=${size%x*}
height=${size#*x}
rounds=${BENCH_ROUNDS:-7}
cpus=${BENCH_CPUS:-0,1}
[ "$(nproc)" -ge 2 ] || cpus=0
trees=("this tree")
declare -A bands=([this tree]=$build/bin/spectrel-band)
if [ -n "${BENCH_BEFORE:-}" ]; then
  trees+=("before")
  bands[before]=$(absolute "$BENCH_BEFORE")/bin/spectrel-band
fi
for tree in "${trees[@]}"; do
  [ -x "${bands[$tree]}" ] || { echo "edge_notch_bench.sh: build ${bands[$tree]} first (cmake --build ... --target spectrel-band)" >&2; exit 1; }
done
command -v taskset >/dev/null || { echo "edge_notch_bench.sh: needs taskset (Debian: util-linux)" >&2; exit 1; }
mkdir -p "$out"
photo=$out/photo_${width}x${height}.jpg
if [ ! -s "$photo" ] || [ "$here/make_photo.py" -nt "$photo" ]; then
  "$py" "$here/make_photo.py" "$photo" --width "$width" --height "$height"
fi

# 20 Butterworth notches of order 2 where Detect would put spikes: spread over
# the spectrum, off the axes, radii 3 to 7 (as Detect gives them), scaled to
# the photo's orders so that a small smoke run keeps them inside its grid.
notches=()
for i in $(seq 0 19); do
  x=$(( (150 + 85 * i) * width / 4000 ))
  y=$(( (i % 2 == 0 ? 1 : -1) * (40 + 70 * i) * height / 3000 ))
  notches+=(--notch "$x,$y,$((3 + i % 5)),0,butterworth:2")
done
line=(--line "v,$((300 * height / 3000)),$((1400 * height / 3000)),2")
filters=("hard band" "gaussian edge" "20 notches" "gaussian edge, 20 notches" "butterworth edge, 20 notches"
  "gaussian edge, 20 notches, a line")
options() {
  case $1 in
    "hard band") ;;
    "gaussian edge") printf '%s\n' --edge gaussian ;;
    "20 notches") printf '%s\n' "${notches[@]}" ;;
    "gaussian edge, 20 notches") printf '%s\n' --edge gaussian "${notches[@]}" ;;
    "butterworth edge, 20 notches") printf '%s\n' --edge butterworth:2 "${notches[@]}" ;;
    "gaussian edge, 20 notches, a line") printf '%s\n' --edge gaussian "${notches[@]}" "${line[@]}" ;;
  esac
}
processing() { # prints the seconds of the processing stage of one run of tree $1 with filter $2
  local args
  mapfile -t args < <(options "$2")
  taskset -c "$cpus" "${bands[$1]}" --verbose "${args[@]}" "$photo" "$out/out.png" 2>&1 >/dev/null \
    | sed -nE 's/^processing: ([0-9.]+) s$/\1/p'
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
of() { tr ' ' '\n' <<<"$1" | grep . | median; }

declare -A seconds ratios
echo "photo ${width}x${height}, cores $cpus, $rounds rounds, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < rounds; ++r)); do
  # Each filter beside a hard band of its own, first or second by turns, so
  # that a busy moment of the shared machine weighs on both.
  for f in "${filters[@]:1}"; do
    for tree in "${trees[@]}"; do
      if ((r % 2 == 0)); then
        hard=$(processing "$tree" "hard band")
        it=$(processing "$tree" "$f")
      else
        it=$(processing "$tree" "$f")
        hard=$(processing "$tree" "hard band")
      fi
      [ -n "$hard" ] && [ -n "$it" ] || { echo "edge_notch_bench.sh: $tree: no processing line for: $f" >&2; exit 1; }
      seconds[$tree/hard band]+="$hard "
      seconds[$tree/$f]+="$it "
      ratios[$tree/$f]+="$(awk -v a="$it" -v b="$hard" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }') "
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| tree | filter | processing s (median) | processing / hard band's (median of rounds) |"
echo "|---|---|---|---|"
for tree in "${trees[@]}"; do
  ratios[$tree/hard band]=1.000
  for f in "${filters[@]}"; do
    echo "| $tree | $f | $(of "${seconds[$tree/$f]}") | $(of "${ratios[$tree/$f]}") |"
  done
done
q=$(of "${ratios[this tree/gaussian edge, 20 notches]}")
verdict=$(awk -v q="$q" 'BEGIN { print (q <= 1.15 ? "met" : "missed") }')
echo "goal: gaussian edge and 20 notches at most 1.15 times the hard band's: $q ($verdict)"
