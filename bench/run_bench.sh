#!/usr/bin/env bash
# Benchmark of spectrel-band against its numpy + scipy.fft peer and against
# FFTW's bare 2-D real-input transforms. See bench/README.md.
#
# Environment:
#   SPECTREL_BUILD   build directory holding bin/spectrel-band and bin/fftw_pair (default: build)
#   BENCH_WIDTH, BENCH_HEIGHT   size of the synthetic photo (default 4000 x 3000)
#   BENCH_REPS       runs of each program per setting (default 3)
#   BENCH_SKIP_FFTW  1: leave out the FFTW pair (its planning takes minutes)
#   BENCH_HYPERFINE  1: also let hyperfine time the two commands end to end
#   PYTHON           interpreter with numpy, scipy and PIL (default /usr/bin/python3)
#   BENCH_CPUS       CPU list for taskset (e.g. 0,1): the whole benchmark runs on those cores
#   BENCH_OUT        folder for what it makes (default: bench/ in the build directory)
set -euo pipefail

if [ -n "${BENCH_CPUS:-}" ] && [ -z "${BENCH_PINNED:-}" ]; then
  command -v taskset >/dev/null || { echo "run_bench.sh: BENCH_CPUS needs taskset (Debian: util-linux)" >&2; exit 1; }
  BENCH_PINNED=1 exec taskset -c "$BENCH_CPUS" "$0" "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${SPECTREL_BUILD:-build}
[[ $build = /* ]] || build=$root/$build
band=$build/bin/spectrel-band
pair_bin=$build/bin/fftw_pair
out=${BENCH_OUT:-$build/bench}
[[ $out = /* ]] || out=$root/$out
py=${PYTHON:-/usr/bin/python3}
width=${BENCH_WIDTH:-4000}
height=${BENCH_HEIGHT:-3000}
reps=${BENCH_REPS:-3}
cores=$(nproc)

# --- what is missing -------------------------------------------------------
missing=()
[ -x /usr/bin/time ] || missing+=("/usr/bin/time (Debian: time)")
"$py" -c 'import numpy' 2>/dev/null || missing+=("numpy for $py (Debian: python3-numpy)")
"$py" -c 'import scipy.fft' 2>/dev/null || missing+=("scipy for $py (Debian: python3-scipy)")
"$py" -c 'import PIL' 2>/dev/null || missing+=("PIL for $py (Debian: python3-pil)")
if [ "${BENCH_HYPERFINE:-0}" = 1 ] && ! command -v hyperfine >/dev/null; then
  missing+=("hyperfine (Debian: hyperfine)")
fi
programs=("$band")
[ "${BENCH_SKIP_FFTW:-0}" = 1 ] || programs+=("$pair_bin")
for program in "${programs[@]}"; do
  [ -x "$program" ] || missing+=("$program: build it, e.g. cmake -S $root -B $build && cmake --build $build -j8 --target ${program##*/}")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "run_bench.sh: missing:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi

mkdir -p "$out"

# --- PNG level: the same zlib level for both programs ------------------------
# Qt maps a PNG quality q in 0..100 to zlib level (100 - q) * 9 / 91; -1 keeps
# libpng's default, level 6.
png_level=6
variety=$root/src/libs/imaging_signal/SaveFormats.h
if [ -f "$variety" ]; then
  q=$(sed -n 's/.*kPngQuality[[:space:]]*=[[:space:]]*\(-\{0,1\}[0-9]\{1,\}\).*/\1/p' "$variety" | head -n1)
  if [ -n "$q" ] && [ "$q" -ge 0 ]; then
    [ "$q" -gt 100 ] && q=100
    png_level=$(( (100 - q) * 9 / 91 ))
  fi
fi

# --- inputs -------------------------------------------------------------------
photo=$out/photo_${width}x${height}.jpg
if [ ! -f "$photo" ] || [ "$here/make_photo.py" -nt "$photo" ]; then
  echo "making $photo" >&2
  "$py" "$here/make_photo.py" "$photo" --width "$width" --height "$height"
fi

pow2() { local p=1; while [ "$p" -lt "$1" ]; do p=$((p * 2)); done; echo "$p"; }
w2=$(pow2 "$width")
h2=$(pow2 "$height")

median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
field() { awk -v k="$1:" '$1 == k {print $2}' "$2"; }   # "k: 0.123 s" -> 0.123
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "n/a" || b == "n/a" || b + 0 == 0) print "n/a"; else printf "%.2f\n", a / b}'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "n/a") print "n/a"; else printf "%.3f\n", a / b}'; }
mib() { awk -v k="$1" 'BEGIN {if (k == "n/a") print "n/a"; else printf "%.0f\n", k / 1024}'; }

# One timed run: $1 label, rest the command. Leaves $log.time (wall s, max RSS KiB)
# and $log.err (the program's standard error).
run_timed() {
  local log=$1; shift
  if ! /usr/bin/time -f '%e %M' -o "$log.time" "$@" 2>"$log.err" >/dev/null; then
    echo "run_bench.sh: failed: $*" >&2
    cat "$log.err" >&2
    exit 1
  fi
}

# Fails early, and with a clear message, when the batch command lacks --verbose.
probe=$out/probe_64x48.jpg
[ -f "$probe" ] || "$py" "$here/make_photo.py" "$probe" --width 64 --height 48
if ! "$band" --verbose "$probe" "$out/probe.png" 2>"$out/probe.err" >/dev/null \
   || ! grep -q '^processing:' "$out/probe.err"; then
  echo "run_bench.sh: $band does not run with --verbose yet:" >&2
  cat "$out/probe.err" >&2
  exit 1
fi

# --- FFTW's bare pair at the transform sizes ------------------------------------
# Planned once with FFTW_MEASURE here (in and out of place at the smaller size,
# the faster of the two at the larger); the wisdom it leaves lets each round
# below time the pair in moments, between the two programs' runs.
declare -A R
pair_size_off=${w2}x${h2}
pair_size_on=$((2 * w2))x$((2 * h2))
wisdom() { echo "$out/wisdom_${1}_${2}_$cores"; }
pair() { # mode (off|on), place (in|out), output file
  local size=$pair_size_off
  [ "$1" = on ] && size=$pair_size_on
  "$pair_bin" "${size%x*}" "${size#*x}" "$cores" "$2" "$(wisdom "$size" "$2")" >"$3"
}
best_mode=in
if [ "${BENCH_SKIP_FFTW:-0}" != 1 ]; then
  rm -f "$out"/wisdom_* "$out"/pair_*.txt
  echo "FFTW pair $pair_size_off, in and out of place (FFTW_MEASURE planning takes a while)" >&2
  best=
  for m in in out; do
    pair off "$m" "$out/pair_plan_off_$m.txt"
    t=$(field pair "$out/pair_plan_off_$m.txt")
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN {exit !(a < b)}'; then
      best=$t; best_mode=$m
    fi
  done
  R[plan,off]=$(field planning "$out/pair_plan_off_$best_mode.txt")
  echo "FFTW pair $pair_size_on, $best_mode-place: planning with FFTW_MEASURE takes up to about a minute" >&2
  pair on "$best_mode" "$out/pair_plan_on.txt"
  R[plan,on]=$(field planning "$out/pair_plan_on.txt")
fi

rm -f "$out"/ours_*_*.err "$out"/ours_*_*.time "$out"/numpy_*_*.err "$out"/numpy_*_*.time
modes=(off on)
for mode in "${modes[@]}"; do
  flag=()
  [ "$mode" = on ] && flag=(--reduce-artifact)
  ours_png=$out/ours_$mode.png
  numpy_png=$out/numpy_$mode.png
  for i in $(seq 1 "$reps"); do
    echo "reduce artifact $mode, run $i/$reps: spectrel-band" >&2
    run_timed "$out/ours_${mode}_$i" "$band" --verbose "${flag[@]}" "$photo" "$ours_png"
    echo "reduce artifact $mode, run $i/$reps: band_numpy.py" >&2
    # OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE, where set, slow numpy down.
    run_timed "$out/numpy_${mode}_$i" env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE \
      "$py" "$here/band_numpy.py" --verbose "${flag[@]}" --png-level "$png_level" \
      --workers "$cores" "$photo" "$numpy_png"
    if [ "${BENCH_SKIP_FFTW:-0}" != 1 ]; then
      echo "reduce artifact $mode, run $i/$reps: FFTW pair" >&2
      pair "$mode" "$best_mode" "$out/pair_${mode}_$i.txt"
    fi
  done
  if [ "${BENCH_SKIP_FFTW:-0}" != 1 ]; then
    R[pair,$mode]=$(for i in $(seq 1 "$reps"); do field pair "$out/pair_${mode}_$i.txt"; done | median)
  else
    R[pair,$mode]=n/a; R[plan,$mode]=n/a
  fi
  for who in ours numpy; do
    for k in load processing save transforms; do
      R[$who,$mode,$k]=$(for i in $(seq 1 "$reps"); do field "$k" "$out/${who}_${mode}_$i.err"; done | median)
    done
    R[$who,$mode,wall]=$(for i in $(seq 1 "$reps"); do awk '{print $1}' "$out/${who}_${mode}_$i.time"; done | median)
    R[$who,$mode,rss]=$(for i in $(seq 1 "$reps"); do awk '{print $2}' "$out/${who}_${mode}_$i.time"; done | median)
  done
  R[diff,$mode]=$("$py" - "$ours_png" "$numpy_png" <<'EOF'
import sys
import numpy as np
from PIL import Image
a = np.asarray(Image.open(sys.argv[1]).convert("RGB")).astype(np.int16)
b = np.asarray(Image.open(sys.argv[2]).convert("RGB")).astype(np.int16)
if a.shape != b.shape:
    print(f"sizes differ {a.shape} {b.shape}")
else:
    d = np.abs(a - b)
    print(f"max {int(d.max())}, {int((d > 0).sum())} of {d.size} values")
EOF
)
done

# --- a small image: all cores against one ------------------------------------------
small=$out/photo_512x512.jpg
if [ ! -f "$small" ] || [ "$here/make_photo.py" -nt "$small" ]; then
  "$py" "$here/make_photo.py" "$small" --width 512 --height 512
fi
first_cpu=$(taskset -pc $$ 2>/dev/null | sed 's/.*: *//; s/[-,].*//')
small_reps=$(( reps < 5 ? 5 : reps ))
for i in $(seq 1 "$small_reps"); do
  run_timed "$out/small_all_$i" "$band" --verbose "$small" "$out/small.png"
  if [ -n "$first_cpu" ] && command -v taskset >/dev/null; then
    run_timed "$out/small_one_$i" taskset -c "$first_cpu" "$band" --verbose "$small" "$out/small.png"
  else
    run_timed "$out/small_one_$i" "$band" --verbose --threads 1 "$small" "$out/small.png"
  fi
done
for k in all one; do
  R[small,$k]=$(for i in $(seq 1 "$small_reps"); do field processing "$out/small_${k}_$i.err"; done | median)
done

channels=3
row() { printf '%-46s %20s %20s\n' "$@"; }
echo
echo "photo ${width}x${height} ($photo), $cores cores, $reps runs each (medians), PNG zlib level $png_level"
row "" "Reduce Artifact off" "Reduce Artifact on"
row "transform size" "${w2}x${h2}" "$((2 * w2))x$((2 * h2))"
row "processing, ours (s)" "${R[ours,off,processing]}" "${R[ours,on,processing]}"
row "processing, numpy (s)" "${R[numpy,off,processing]}" "${R[numpy,on,processing]}"
row "processing ratio numpy / ours" "$(ratio "${R[numpy,off,processing]}" "${R[ours,off,processing]}")" \
    "$(ratio "${R[numpy,on,processing]}" "${R[ours,on,processing]}")"
row "load / save, ours (s)" "${R[ours,off,load]} / ${R[ours,off,save]}" "${R[ours,on,load]} / ${R[ours,on,save]}"
row "load / save, numpy (s)" "${R[numpy,off,load]} / ${R[numpy,off,save]}" "${R[numpy,on,load]} / ${R[numpy,on,save]}"
row "wall, ours (s)" "${R[ours,off,wall]}" "${R[ours,on,wall]}"
row "wall, numpy (s)" "${R[numpy,off,wall]}" "${R[numpy,on,wall]}"
row "wall ratio numpy / ours" "$(ratio "${R[numpy,off,wall]}" "${R[ours,off,wall]}")" \
    "$(ratio "${R[numpy,on,wall]}" "${R[ours,on,wall]}")"
row "peak memory, ours (MiB)" "$(mib "${R[ours,off,rss]}")" "$(mib "${R[ours,on,rss]}")"
row "peak memory, numpy (MiB)" "$(mib "${R[numpy,off,rss]}")" "$(mib "${R[numpy,on,rss]}")"
ot=$(div "${R[ours,off,transforms]}" $channels)
on_=$(div "${R[ours,on,transforms]}" $channels)
nt=$(div "${R[numpy,off,transforms]}" $channels)
nn=$(div "${R[numpy,on,transforms]}" $channels)
row "transforms per channel, ours (s, planning in)" "$ot" "$on_"
row "transforms per channel, numpy (s)" "$nt" "$nn"
row "FFTW r2c + c2r pair, $best_mode-place (s)" "${R[pair,off]}" "${R[pair,on]}"
row "  (its FFTW_MEASURE planning, s)" "${R[plan,off]}" "${R[plan,on]}"
row "transform ratio ours / FFTW pair" "$(ratio "$ot" "${R[pair,off]}")" "$(ratio "$on_" "${R[pair,on]}")"
row "transform ratio numpy / FFTW pair" "$(ratio "$nt" "${R[pair,off]}")" "$(ratio "$nn" "${R[pair,on]}")"
echo "outputs differing (ours vs numpy): off: ${R[diff,off]}; on: ${R[diff,on]}"

# --- goals, each as a ratio ---------------------------------------------------------
goal() { # name, ratio, "<=" or ">=", target
  local verdict
  verdict=$(awk -v r="$2" -v op="$3" -v t="$4" 'BEGIN {if (r == "n/a") print "n/a"; else if ((op == "<=" && r + 0 <= t + 0) || (op == ">=" && r + 0 >= t + 0)) print "met"; else print "missed"}')
  printf '%-62s %8s  (goal %s %s: %s)\n' "$1" "$2" "$3" "$4" "$verdict"
}
# The median of the rounds' own ratios: the runs of one round are next to
# each other in time, so a busy moment of a shared machine weighs on both.
paired() { # mode, what: wall (numpy / ours) or pair (ours' processing / 3 pairs)
  local i a b
  for i in $(seq 1 "$reps"); do
    if [ "$2" = wall ]; then
      a=$(awk '{print $1}' "$out/numpy_${1}_$i.time"); b=$(awk '{print $1}' "$out/ours_${1}_$i.time")
    else
      [ "${BENCH_SKIP_FFTW:-0}" = 1 ] && { echo n/a; continue; }
      a=$(field processing "$out/ours_${1}_$i.err"); b=$(awk -v p="$(field pair "$out/pair_${1}_$i.txt")" 'BEGIN {print 3 * p}')
    fi
    ratio "$a" "$b"
  done | median
}
echo
echo "goals, $cores cores (medians of each round's ratio):"
goal "end to end, numpy / ours, Reduce Artifact off" "$(paired off wall)" ">=" 4
goal "end to end, numpy / ours, Reduce Artifact on" "$(paired on wall)" ">=" 4
goal "processing / (3 x FFTW pair), ${w2}x${h2}" "$(paired off pair)" "<=" 1.2
goal "processing / (3 x FFTW pair), $((2 * w2))x$((2 * h2)), Reduce Artifact" "$(paired on pair)" "<=" 1.0
goal "save, PIL (zlib level $png_level, one thread) / ours" "$(ratio "${R[numpy,off,save]}" "${R[ours,off,save]}")" ">=" \
  "$([ "$cores" -ge 7 ] && echo 4 || echo 1.7)"
goal "512x512 processing, $cores cores / one core (${R[small,all]} / ${R[small,one]} s)" \
  "$(ratio "${R[small,all]}" "${R[small,one]}")" "<=" 1
goal "peak memory with Reduce Artifact / 1 GiB" "$(ratio "$(mib "${R[ours,on,rss]}")" 1024)" "<=" 1

if [ "${BENCH_HYPERFINE:-0}" = 1 ]; then
  for mode in "${modes[@]}"; do
    flag=""
    [ "$mode" = on ] && flag="--reduce-artifact"
    hyperfine --runs "$reps" \
      -n "spectrel-band $mode" "'$band' $flag '$photo' '$out/hf_ours.png'" \
      -n "band_numpy.py $mode" "env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE '$py' '$here/band_numpy.py' $flag --png-level $png_level --workers $cores '$photo' '$out/hf_numpy.png'"
  done
fi
