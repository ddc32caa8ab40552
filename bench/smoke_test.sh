#!/usr/bin/env bash
# Runs one bench script at a tiny size and checks that it prints every line
# it promises (bench/README.md), each with its figures; never how fast.
#
# usage: smoke_test.sh run_bench|batch_bench|view_bench|notch_bench|edge_notch_bench|spectrum_bench BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
script=$1
build=$(cd "$2" && pwd)
out=$build/bench/smoke/$script
rm -rf "$out"
mkdir -p "$out"
log=$out/output.txt # standard output: the figures
err=$out/errors.txt # standard error: progress and checks

failures=0
fail() {
  echo "smoke_test.sh: $script: $*" >&2
  failures=$((failures + 1))
}
# expect REGEX: some line of standard output matches the extended regular expression.
expect() { grep -Eq -- "$1" "$log" || fail "no line matches: $1"; }
# expect_count N REGEX FILE: exactly N lines of FILE match.
expect_count() {
  local n
  n=$(grep -Ec -- "$2" "$3" || true)
  [ "$n" -eq "$1" ] || fail "$n lines instead of $1 match: $2"
}

# literal TEXT: TEXT as an extended regular expression matching just itself.
literal() { printf '%s' "$1" | sed 's/[][\.*^$+?(){}|]/\\&/g'; }
num='[0-9]+(\.[0-9]+)?'
ratio="($num|n/a)"
sp='[[:space:]]+'

case $script in
  run_bench)
    # 256 x 192: the FFTW pair plans 256 x 256 and 512 x 512 in moments, and
    # every stage takes long enough to show as more than 0.000 s.
    SPECTREL_BUILD=$build BENCH_OUT=$out BENCH_WIDTH=256 BENCH_HEIGHT=192 BENCH_REPS=1 \
      "$here/run_bench.sh" >"$log" 2>"$err" || fail "exited with $?"
    expect "^photo 256x192 \(.*\), [0-9]+ cores, 1 runs each \(medians\), PNG zlib level [0-9]$"
    expect "^transform size$sp""256x256$sp""512x512$"
    # Measurements: a figure on both sides (a stage line gone from --verbose would read n/a).
    for row in "processing, ours \(s\)" "processing, numpy \(s\)" "wall, ours \(s\)" "wall, numpy \(s\)" \
               "peak memory, ours \(MiB\)" "peak memory, numpy \(MiB\)" \
               "transforms per channel, ours \(s, planning in\)" "transforms per channel, numpy \(s\)" \
               "FFTW r2c \+ c2r pair, (in|out)-place \(s\)" "  \(its FFTW_MEASURE planning, s\)"; do
      expect "^$row$sp$num$sp$num$"
    done
    for row in "load / save, ours \(s\)" "load / save, numpy \(s\)"; do
      expect "^$row$sp$num / $num$sp$num / $num$"
    done
    for row in "processing ratio numpy / ours" "wall ratio numpy / ours" \
               "transform ratio ours / FFTW pair" "transform ratio numpy / FFTW pair"; do
      expect "^$row$sp$ratio$sp$ratio$"
    done
    differ="max [0-9]+, [0-9]+ of [0-9]+ values"
    expect "^outputs differing \(ours vs numpy\): off: $differ; on: $differ$"
    expect "^goals, [0-9]+ cores \(medians of each round's ratio\):$"
    for goal in "end to end, numpy / ours, Reduce Artifact off" "end to end, numpy / ours, Reduce Artifact on" \
                "processing / \(3 x FFTW pair\), 256x256" \
                "processing / \(3 x FFTW pair\), 512x512, Reduce Artifact" \
                "save, PIL \(zlib level [0-9], one thread\) / ours" \
                "512x512 processing, [0-9]+ cores / one core \($num / $num s\)" \
                "peak memory with Reduce Artifact / 1 GiB"; do
      expect "^$goal$sp$num  \(goal (<=|>=) $num: (met|missed)\)$"
    done
    expect_count 7 "\(goal (<=|>=) " "$log"
    ;;
  batch_bench)
    # Two of each set on one core and on all, with this build also as the
    # tree to compare with, so that the rows of BENCH_BEFORE are printed too.
    SPECTREL_BUILD=$build BENCH_OUT=$out BENCH_BEFORE=$build BENCH_PHOTOS=2 BENCH_FRAMES=2 \
      BENCH_PHOTO_SIZE=200x150 BENCH_FRAME_SIZE=192x108 BENCH_CORES="1 all" \
      "$here/batch_bench.sh" >"$log" 2>"$err" || fail "exited with $?"
    before=$(literal "$(basename "$(dirname "$build")")")
    all=$(nproc)
    expect "^\| set \| cores \| arrangement \| files \| wall s \| files/s \| peak MB \|$"
    expect "^\| set \| cores \| call \| one call / loop of single calls \| one call / best numpy \| peak one call / single call \|$"
    for set in photos frames; do
      for n in 1 "$all"; do
        for what in "spectrel-band -o, one call" "spectrel-band -o, one call, $before" \
                    "spectrel-band, a loop of single calls" "numpy script, a loop" \
                    "numpy script, GNU parallel -j $n \(1 worker each\)"; do
          expect "^\| $set \| $n \| $what \| 2 \| $num \| $ratio \| $num \|$"
        done
        for call in "this tree" "$before"; do
          expect "^\| $set \| $n \| $call \| $ratio \| $ratio \| $ratio \|$"
        done
      done
    done
    # The one call writes what the single calls write, byte for byte.
    expect_count 4 "^  one call's outputs equal to the loop's: 2 of 2$" "$err"
    expect_count 4 "^  one call's outputs equal to the other tree's: 2 of 2$" "$err"
    ;;
  view_bench)
    SPECTREL_BUILD=$build BENCH_OUT=$out BENCH_SIZES="160x120 240x100" \
      "$here/view_bench.sh" >"$log" 2>"$err" || fail "exited with $?"
    for heading in 160x120 "160x120 16-bit" 240x100 "240x100 16-bit"; do
      # The four lines right after the photograph's heading, in their order.
      got=$(grep -A4 -x "== $heading" "$log" | tail -n +2 | sed -E 's/[0-9]+ ms$/N ms/' || true)
      [ "$got" = $'preview: N ms\nspectrum: N ms\nblocked: N ms\npreview, gaussian edge and 20 notches: N ms' ] ||
        fail "$heading: not the four lines: $got"
    done
    expect_count 4 "^== " "$log"
    ;;
  notch_bench)
    SPECTREL_BUILD=$build BENCH_SIZE=320x240 BENCH_PHOTOS="camera.png coffee.png" \
      "$here/notch_bench.sh" >"$log" 2>"$err" || fail "exited with $?"
    expect_count 2 "^[0-9]+ threads, threshold $num dB, axes searched$" "$log"
    expect_count 2 "^\| photo \| size \| pattern \| spectrum s \| detect s \| notches \| lowering per wave dB \| worst dB \| RMSE noisy \| RMSE result \| ratio \|$" "$log"
    for photo in "motorcycle_left.png \| 320x240" "astronaut.png \| 320x240" "camera.png \| 512x512" "coffee.png \| 600x400"; do
      expect "^\| $photo \| none \(clean\) \| $num \| $num \| [0-9]+ \| - \| - \| $num \| $num \| - \|$"
      for pattern in "one sinusoid" "three sinusoids" "dot screen" "scan lines"; do
        expect "^\| $photo \| $pattern \| $num \| $num \| [0-9]+ \| -?$num( / -?$num)* \| -?$num \| $num \| $num \| $num \|$"
      done
    done
    expect_count 2 "^goals \(.*\): (met|missed)$" "$log"
    ;;
  edge_notch_bench)
    # With this build also as the tree to compare with, so that its rows are printed too.
    SPECTREL_BUILD=$build BENCH_BEFORE=$build BENCH_OUT=$out BENCH_SIZE=320x240 BENCH_ROUNDS=1 \
      "$here/edge_notch_bench.sh" >"$log" 2>"$err" || fail "exited with $?"
    expect "^photo 320x240, cores [0-9,]+, 1 rounds, load before: $num $num $num$"
    expect "^load after: $num $num $num$"
    expect "^\| tree \| filter \| processing s \(median\) \| processing / hard band's \(median of rounds\) \|$"
    for tree in "this tree" before; do
      for filter in "hard band" "gaussian edge" "20 notches" "gaussian edge, 20 notches" \
                    "butterworth edge, 20 notches" "gaussian edge, 20 notches, a line"; do
        expect "^\| $tree \| $filter \| $num \| $num \|$"
      done
    done
    expect "^goal: gaussian edge and 20 notches at most 1\.15 times the hard band's: $num \((met|missed)\)$"
    ;;
  spectrum_bench)
    # This build as the tree to compare with too, so that the rows of both
    # trees and the comparison of their pictures are printed (identical).
    SPECTREL_BUILD=$build BENCH_BEFORE=$build BENCH_OUT=$out BENCH_SIZES="160x120 96x64" BENCH_ROUNDS=1 \
      BENCH_REDUCE_SIZES="160x120 96x64" BENCH_GOALS="160x120:60 96x64:0" "$here/spectrum_bench.sh" >"$log" 2>"$err" || fail "exited with $?"
    expect "^spectrum of 8-bit photographs on cores [0-9,-]+, 1 rounds \(medians\), [0-9]+ cores in the machine$"
    expect "^\| size \| Reduce Artifact \| tree \| first s \| again s \| again CPU s \| load before \| load after \|$"
    load="$num $num $num"
    for size in 160x120 96x64; do
      for reduce in off on; do
        for tree in before this; do
          expect "^\| $size \| $reduce \| $tree \| $num \| $num \| $num \| $load \| $load \|$"
        done
        expect "^pictures $size, Reduce Artifact $reduce, before / this: grey levels differ by up to 0 in 0 of [0-9]+ cells; strengths by up to 0.0e\+00 of themselves, 0 of [0-9]+ as shown \(one decimal\)$"
      done
    done
    expect "^goal: 160x120, first spectrum $num s \(goal <= 60 s: met\)$"
    expect "^goal: 96x64, first spectrum $num s \(goal <= 0 s: missed\)$"
    expect_count 2 "^goal: " "$log"
    ;;
  *)
    echo "usage: smoke_test.sh run_bench|batch_bench|view_bench|notch_bench|edge_notch_bench|spectrum_bench BUILD_DIR" >&2
    exit 2
    ;;
esac

if [ "$failures" -gt 0 ]; then
  echo "--- standard output of $script ($log):" >&2
  cat "$log" >&2
  echo "--- standard error of $script ($err):" >&2
  cat "$err" >&2
  exit 1
fi
echo "$script: every promised line printed"
