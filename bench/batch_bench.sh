#!/usr/bin/env bash
# Many files: files per second of one `spectrel-band -o` call against a shell
# loop of single-file calls, the numpy/scipy script in a loop, and GNU
# parallel running the numpy script one job per core; on 2 cores and on all
# cores, with each arrangement's peak memory. See bench/README.md.
#
# Environment:
#   SPECTREL_BUILD  build directory holding bin/spectrel-band (default: build)
#   BENCH_PHOTOS    photographs of 4000 x 3000 (default 40)
#   BENCH_FRAMES    frames of 1920 x 1080 (default 200)
#   BENCH_PHOTO_SIZE, BENCH_FRAME_SIZE   their sizes, WxH (default 4000x3000, 1920x1080)
#   BENCH_CORES     core counts to run on, "2 all" by default
#   BENCH_REPS      runs of each spectrel-band arrangement; medians are shown (default 1)
#   BENCH_BEFORE    build directory of another tree (e.g. the one before a change):
#                   its one call runs beside ours, alternately, in every rep
#   PYTHON          interpreter with numpy, scipy and PIL (default /usr/bin/python3)
#   BENCH_OUT       folder for what it makes (default: bench/batch in the build directory)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${SPECTREL_BUILD:-build}
[[ $build = /* ]] || build=$root/$build
band=$build/bin/spectrel-band
out=${BENCH_OUT:-$build/bench/batch}
[[ $out = /* ]] || out=$root/$out
py=${PYTHON:-/usr/bin/python3}
photos=${BENCH_PHOTOS:-40}
frames=${BENCH_FRAMES:-200}
photo_size=${BENCH_PHOTO_SIZE:-4000x3000}
frame_size=${BENCH_FRAME_SIZE:-1920x1080}
core_counts=${BENCH_CORES:-2 all}
reps=${BENCH_REPS:-1}
before=${BENCH_BEFORE:-}
if [ -n "$before" ]; then
  [[ $before = /* ]] || before=$root/$before
  before_band=$before/bin/spectrel-band
fi

missing=()
[ -x /usr/bin/time ] || missing+=("/usr/bin/time (Debian: time)")
command -v taskset >/dev/null || missing+=("taskset (Debian: util-linux)")
command -v parallel >/dev/null || missing+=("GNU parallel (Debian: parallel)")
"$py" -c 'import numpy, scipy.fft, PIL' 2>/dev/null || missing+=("numpy, scipy and PIL for $py (Debian: python3-numpy python3-scipy python3-pil)")
[ -x "$band" ] || missing+=("$band: build it, e.g. cmake --build $build --target spectrel-band")
[ -z "$before" ] || [ -x "$before_band" ] || missing+=("$before_band (BENCH_BEFORE)")
if [ ${#missing[@]} -gt 0 ]; then
  echo "batch_bench.sh: missing:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi

mkdir -p "$out"
echo "making $photos photographs and $frames frames in $out (kept for later runs)" >&2
# A folder per size: the pictures kept from a run at another size are not taken.
declare -A folder=([photos]=$out/photos_$photo_size [frames]=$out/frames_$frame_size)
"$py" "$here/make_photos.py" "${folder[photos]}" "$photos" --width "${photo_size%x*}" --height "${photo_size#*x}" \
  --prefix photo --seed 1000
"$py" "$here/make_photos.py" "${folder[frames]}" "$frames" --width "${frame_size%x*}" --height "${frame_size#*x}" \
  --prefix frame --seed 5000

# The first N files of a set (a set made earlier may hold more).
files_of() { find "${folder[$1]}" -maxdepth 1 -name '*.jpg' | sort | head -n "$2"; }

# timed NAME COMMAND...: runs it under /usr/bin/time; prints "wall peak_kB".
# For a loop or GNU parallel the peak is that of the largest single process.
timed() {
  local name=$1; shift
  if ! /usr/bin/time -f '%e %M' -o "$out/$name.time" "$@" 2>"$out/$name.err" >/dev/null; then
    echo "batch_bench.sh: $name failed; see $out/$name.err" >&2
    tail -n 5 "$out/$name.err" >&2
    exit 1
  fi
  cat "$out/$name.time"
}

# median FILE...: the medians of the wall times and of the peaks in the
# "wall peak_kB" files given; prints "wall peak_kB".
median() {
  local w m
  w=$(cat "$@" | awk '{ print $1 }' | sort -g | awk '{ v[NR] = $1 } END { i = int((NR + 1) / 2); print NR % 2 ? v[i] : (v[i] + v[i + 1]) / 2 }')
  m=$(cat "$@" | awk '{ print $2 }' | sort -g | awk '{ v[NR] = $1 } END { i = int((NR + 1) / 2); print NR % 2 ? v[i] : (v[i] + v[i + 1]) / 2 }')
  echo "$w $m"
}

numpy_env=(env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE)
results=()
rows=4
[ -z "$before" ] || rows=5

for cores in $core_counts; do
  if [ "$cores" = all ]; then n=$(nproc); else n=$cores; fi
  cpus="0-$((n - 1))"
  pin=(taskset -c "$cpus")
  for set in photos frames; do
    count=$photos; [ $set = frames ] && count=$frames
    [ "$count" -gt 0 ] || continue
    mapfile -t list < <(files_of $set "$count")
    tag="${set}_${n}"
    echo "$set on $n cores: ${#list[@]} files" >&2

    # The spectrel-band arrangements alternate within each rep, so that a
    # busy moment of a shared machine weighs on each of them.
    for ((r = 1; r <= reps; r++)); do
      rm -rf "$out/o_batch" "$out/o_before" "$out/o_loop"
      mkdir -p "$out/o_loop"
      timed "${tag}_batch" "${pin[@]}" "$band" -o "$out/o_batch" "${list[@]}" >"$out/${tag}_batch.run$r"
      if [ -n "$before" ]; then
        timed "${tag}_before" "${pin[@]}" "$before_band" -o "$out/o_before" "${list[@]}" >"$out/${tag}_before.run$r"
      fi
      timed "${tag}_loop" "${pin[@]}" bash -c \
        'band=$1; dir=$2; shift 2; for f; do b=${f##*/}; "$band" "$f" "$dir/${b%.*}.png"; done' \
        _ "$band" "$out/o_loop" "${list[@]}" >"$out/${tag}_loop.run$r"
    done
    read -r w m < <(median "$out/${tag}_batch".run*)
    results+=("$set|$n|spectrel-band -o, one call|${#list[@]}|$w|$m")
    if [ -n "$before" ]; then
      read -r w m < <(median "$out/${tag}_before".run*)
      results+=("$set|$n|spectrel-band -o, one call, $(basename "$(dirname "$before")")|${#list[@]}|$w|$m")
    fi
    read -r w m < <(median "$out/${tag}_loop".run*)
    results+=("$set|$n|spectrel-band, a loop of single calls|${#list[@]}|$w|$m")
    rm -f "$out/${tag}"_{batch,before,loop}.run*
    mkdir -p "$out/o_numpy" "$out/o_gnu"
    rm -rf "$out/o_numpy"/* "$out/o_gnu"/*
    read -r w m < <(timed "${tag}_numpy" "${pin[@]}" "${numpy_env[@]}" bash -c \
      'py=$1; script=$2; dir=$3; shift 3; for f; do b=${f##*/}; "$py" "$script" "$f" "$dir/${b%.*}.png"; done' \
      _ "$py" "$here/band_numpy.py" "$out/o_numpy" "${list[@]}")
    results+=("$set|$n|numpy script, a loop|${#list[@]}|$w|$m")
    read -r w m < <(timed "${tag}_gnu" "${pin[@]}" "${numpy_env[@]}" parallel --will-cite -j "$n" \
      "$py" "$here/band_numpy.py" --workers 1 {} "$out/o_gnu/{/.}.png" ::: "${list[@]}")
    results+=("$set|$n|numpy script, GNU parallel -j $n (1 worker each)|${#list[@]}|$w|$m")

    same=0
    for f in "$out/o_loop"/*.png; do cmp -s "$f" "$out/o_batch/${f##*/}" && same=$((same + 1)); done
    echo "  one call's outputs equal to the loop's: $same of ${#list[@]}" >&2
    if [ -n "$before" ]; then
      same=0
      for f in "$out/o_before"/*.png; do cmp -s "$f" "$out/o_batch/${f##*/}" && same=$((same + 1)); done
      echo "  one call's outputs equal to the other tree's: $same of ${#list[@]}" >&2
    fi
  done
done

echo
echo "| set | cores | arrangement | files | wall s | files/s | peak MB |"
echo "|---|---|---|---|---|---|---|"
for r in "${results[@]}"; do
  IFS='|' read -r set n what files w m <<<"$r"
  awk -v s="$set" -v n="$n" -v a="$what" -v f="$files" -v w="$w" -v m="$m" \
    'BEGIN { printf "| %s | %s | %s | %d | %.1f | %s | %.0f |\n", s, n, a, f, w, (w > 0 ? sprintf("%.2f", f / w) : "n/a"), m / 1024 }'
done
echo
echo "| set | cores | call | one call / loop of single calls | one call / best numpy | peak one call / single call |"
echo "|---|---|---|---|---|---|"
for ((i = 0; i < ${#results[@]}; i += rows)); do
  calls=("${results[i]}")
  [ "$rows" = 4 ] || calls+=("${results[i + 1]}")
  IFS='|' read -r _ _ _ _ wl ml <<<"${results[i + rows - 3]}"
  IFS='|' read -r _ _ _ _ wn _ <<<"${results[i + rows - 2]}"
  IFS='|' read -r _ _ _ _ wg _ <<<"${results[i + rows - 1]}"
  for c in "${calls[@]}"; do
    IFS='|' read -r set n what _ wb mb <<<"$c"
    what=${what#spectrel-band -o, one call}; what=${what#, }
    awk -v s="$set" -v n="$n" -v c="${what:-this tree}" -v wb="$wb" -v wl="$wl" -v wn="$wn" -v wg="$wg" -v mb="$mb" -v ml="$ml" \
      'function r(a, b) { return (b > 0 ? sprintf("%.2f", a / b) : "n/a") }
       BEGIN { best = wn < wg ? wn : wg; printf "| %s | %s | %s | %s | %s | %s |\n", s, n, c, r(wl, wb), r(best, wb), r(mb, ml) }'
  done
done
