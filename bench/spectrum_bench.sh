#!/usr/bin/env bash
# The spectrum of View > Spectrum on 2 cores: bin/spectrum_bench of the build
# (and, with BENCH_BEFORE, that of another tree's build, the two run
# alternately, round after round) on synthetic colour photographs of each
# size, under taskset. Prints the medians over the rounds of the first
# spectrum of a process (FFTW's planning in) and of the ones after it, with
# their CPU time, the machine's load average before and after each setting,
# how far the two trees' pictures differ, and the goals.
#
# Environment:
#   SPECTREL_BUILD   build directory holding bin/spectrum_bench (default: build)
#   BENCH_BEFORE     build directory of the tree to compare with (default: none); it needs
#                    bin/spectrum_bench too (for a tree from before the program, copy
#                    bench/spectrum_bench.cpp and its lines of bench/CMakeLists.txt there)
#   BENCH_SIZES      "WxH ..." (default: "4000x3000 12000x9000")
#   BENCH_REDUCE     "off", "on" or "off on": Reduce Artifact (default: "off on"), "on" only for
#                    the sizes of BENCH_REDUCE_SIZES (default: "4000x3000"; the spectrum of a
#                    12000 x 9000 photograph's mirror extension takes 8 GiB in the tree before)
#   BENCH_DEPTH      8, or 16: the photograph as a 16-bit image, whose spectrum is of its own
#                    values (default: 8)
#   BENCH_ROUNDS     rounds (default: 5)
#   BENCH_CPUS       cores for taskset (default: 0,1)
#   BENCH_GOALS      "WxH:SECONDS ...": the longest first spectrum, Reduce Artifact off
#                    (default: "4000x3000:0.5 12000x9000:4")
#   BENCH_OUT        folder for the photographs and pictures (default: bench/ in the build directory)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
absolute() { if [[ $1 = /* ]]; then echo "$1"; else echo "$root/$1"; fi; }
build=$(absolute "${SPECTREL_BUILD:-build}")
out=$(absolute "${BENCH_OUT:-$build/bench}")
before=${BENCH_BEFORE:+$(absolute "$BENCH_BEFORE")}
rounds=${BENCH_ROUNDS:-5}
cpus=${BENCH_CPUS:-0,1}
goals=${BENCH_GOALS:-4000x3000:0.5 12000x9000:4}
python=/usr/bin/python3
for b in "$build" ${before:+"$before"}; do
  [ -x "$b/bin/spectrum_bench" ] || {
    echo "spectrum_bench.sh: build $b/bin/spectrum_bench first (cmake --build $b --target spectrum_bench)" >&2
    exit 1
  }
done
command -v taskset >/dev/null || { echo "spectrum_bench.sh: taskset (util-linux) is missing" >&2; exit 1; }
mkdir -p "$out"

trees=(this)
[ -n "$before" ] && trees=(before this)
program() { if [ "$1" = this ]; then echo "$build/bin/spectrum_bench"; else echo "$before/bin/spectrum_bench"; fi; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
median() { sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "spectrum of ${BENCH_DEPTH:-8}-bit photographs on cores $cpus, $rounds rounds (medians), $(grep -c ^processor /proc/cpuinfo) cores in the machine"
echo "| size | Reduce Artifact | tree | first s | again s | again CPU s | load before | load after |"
echo "|---|---|---|---|---|---|---|---|"
verdicts=()
comparisons=()
for size in ${BENCH_SIZES:-4000x3000 12000x9000}; do
  photo=$out/view_photo_$size.jpg
  [ -f "$photo" ] || "$python" "$here/make_photo.py" "$photo" --width "${size%x*}" --height "${size#*x}"
  for reduce in ${BENCH_REDUCE:-off on}; do
    [ "$reduce" = on ] && [[ " ${BENCH_REDUCE_SIZES-4000x3000} " != *" $size "* ]] && continue
    flag=()
    [ "$reduce" = on ] && flag=(--reduce-artifact)
    [ "${BENCH_DEPTH:-8}" = 16 ] && flag+=(--sixteen)
    start=$(load)
    for tree in "${trees[@]}"; do : >"$out/spectrum_${size}_${reduce}_$tree.times"; done
    for ((r = 1; r <= rounds; r++)); do
      order=("${trees[@]}")
      # Each tree goes first in every other round: a busy moment weighs on both.
      if [ ${#trees[@]} -eq 2 ] && [ $((r % 2)) -eq 0 ]; then order=(this before); fi
      for tree in "${order[@]}"; do
        result=$(taskset -c "$cpus" "$(program "$tree")" --reps 3 "${flag[@]}" \
          --save "$out/spectrum_${size}_${reduce}_$tree" "$photo")
        sed -n 's/^first: \([0-9.]*\) s$/\1/p' <<<"$result" | tr '\n' ' ' >>"$out/spectrum_${size}_${reduce}_$tree.times"
        sed -n 's/^again: \([0-9.]*\) s$/\1/p' <<<"$result" | tr '\n' ' ' >>"$out/spectrum_${size}_${reduce}_$tree.times"
        sed -n 's/^cpu: .* s first, \([0-9.]*\) s again$/\1/p' <<<"$result" >>"$out/spectrum_${size}_${reduce}_$tree.times"
      done
    done
    end=$(load)
    for tree in "${trees[@]}"; do
      times=$out/spectrum_${size}_${reduce}_$tree.times
      first=$(cut -d' ' -f1 "$times" | median)
      again=$(cut -d' ' -f2 "$times" | median)
      cpu=$(cut -d' ' -f3 "$times" | median)
      echo "| $size | $reduce | $tree | $first | $again | $cpu | $start | $end |"
      for goal in $goals; do
        if [ "$tree" = this ] && [ "$reduce" = off ] && [ "${goal%:*}" = "$size" ]; then
          verdict=$(awk -v t="$first" -v g="${goal#*:}" 'BEGIN {print t <= g ? "met" : "missed"}')
          verdicts+=("goal: $size, first spectrum $first s (goal <= ${goal#*:} s: $verdict)")
        fi
      done
    done
    if [ -n "$before" ]; then
      comparisons+=("$("$python" - "$out/spectrum_${size}_${reduce}_before" "$out/spectrum_${size}_${reduce}_this" \
        "$size" "$reduce" <<'EOF'
import sys
import numpy as np
from PIL import Image
a, b = (np.asarray(Image.open(p + ".png")).astype(int) for p in sys.argv[1:3])
fa, fb = (np.fromfile(p + ".amp", dtype=np.float32).astype(float) for p in sys.argv[1:3])
grey = np.abs(a - b)
rel = np.abs(fa - fb) / np.maximum(np.abs(fa), 1e-6 * np.abs(fa).max())  # a millionth of the largest at least
shown = int((np.round(fa, 1) != np.round(fb, 1)).sum())
print(f"pictures {sys.argv[3]}, Reduce Artifact {sys.argv[4]}, before / this: grey levels differ by up to "
      f"{grey.max()} in {int((grey > 0).sum())} of {grey.size} cells; strengths by up to {rel.max():.1e} "
      f"of themselves, {shown} of {fa.size} as shown (one decimal)")
EOF
)")
    fi
  done
done
for line in "${comparisons[@]}" "${verdicts[@]}"; do echo "$line"; done
