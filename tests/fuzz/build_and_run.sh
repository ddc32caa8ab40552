#!/usr/bin/env bash
# Builds a fuzz target with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ and runs it.
#
#   tests/fuzz/build_and_run.sh [SECONDS]      fuzz for SECONDS (default 60)
#   tests/fuzz/build_and_run.sh --target NAME [SECONDS]
#                                              fuzz tests/fuzz/fuzz_NAME.cpp:
#                                              load (the default) for loading,
#                                              describe for descriptions written
#                                              into each output format
#   FUZZ_JOBS=4 tests/fuzz/build_and_run.sh    run that many fuzzing processes
#                                              (each may use up to 6 GiB)
#
# Inputs that crash land in build-fuzz/artifacts/ (for describe,
# build-fuzz/artifacts-describe/); the corpus grows in build-fuzz/corpus/
# (corpus-describe/) and is kept between runs.
set -euo pipefail
target=load
if [ "${1:-}" = --target ]; then
  target=${2:?--target needs a name: load or describe}
  shift 2
fi
seconds=${1:-60}
jobs=${FUZZ_JOBS:-1}
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$root/build-fuzz
if [ ! -e "$root/tests/fuzz/fuzz_$target.cpp" ]; then
  echo "no fuzz target $target (tests/fuzz/fuzz_$target.cpp)" >&2
  exit 2
fi
suffix=${target#load}
suffix=${suffix:+-$suffix}
corpus=$out/corpus$suffix
artifacts=$out/artifacts$suffix
mkdir -p "$out/obj" "$corpus" "$artifacts"

cxx=${CXX_FUZZ:-clang++}
qt_flags=$(pkg-config --cflags Qt6Gui)
qt_libs=$(pkg-config --libs Qt6Gui)
fftw_libs=$(pkg-config --libs fftw3)
exiv2_libs=$(pkg-config --libs exiv2)
# The loader reads deeper files through libtiff and cfitsio.
target_libs=($(pkg-config --libs libtiff-4 cfitsio libdeflate))
[ "$target" = describe ] && target_libs+=($(pkg-config --libs libpng))
# The loader opens cfitsio by its run-time name, as the build gives it.
cfitsio_name=$(basename "$(readlink "$(pkg-config --variable=libdir cfitsio)/libcfitsio.so")")
common=(-std=c++20 -fPIC -g -O1 -I"$root/src" -I"$root/src/libs" $qt_flags
        $(pkg-config --cflags exiv2 libpng libtiff-4 cfitsio libdeflate) -DSPECTREL_CFITSIO_LIBRARY="\"$cfitsio_name\"")
sanitize=(-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

sources=("$root"/src/libs/common/*.cpp "$root"/src/libs/imaging_signal/*.cpp "$root"/src/imaging/*.cpp)
objects=()
for src in "${sources[@]}" "$root/tests/fuzz/fuzz_$target.cpp"; do
  obj=$out/obj/$(basename "${src%.cpp}").o
  if [ ! -e "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/src" -name '*.h' -newer "$obj" -print -quit)" ]; then
    echo "compiling $(basename "$src")" >&2
    # Only the target itself carries libFuzzer's main; the rest gets coverage.
    if [ "$(basename "$src")" = "fuzz_$target.cpp" ]; then
      "$cxx" "${common[@]}" "${sanitize[@]}" -c "$src" -o "$obj"
    else
      "$cxx" "${common[@]}" -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined \
        -fno-omit-frame-pointer -c "$src" -o "$obj"
    fi
  fi
  objects+=("$obj")
done
"$cxx" "${sanitize[@]}" "${objects[@]}" $qt_libs $fftw_libs $exiv2_libs "${target_libs[@]}" -lz -lpthread \
  -o "$out/fuzz_$target"

# Seeds: small valid images of every format Qt writes, a TGA and a GIF,
# PNG, JPEG and TIFF files with a description, and TIFF and FITS files
# deeper than 8 bits made by libtiff and cfitsio.
"$cxx" -std=c++20 -fPIC -O1 $qt_flags $(pkg-config --cflags exiv2 libtiff-4 cfitsio) -I"$root/tests/support" \
  "$root/tests/fuzz/make_seeds.cpp" $qt_libs $exiv2_libs $(pkg-config --libs libtiff-4 cfitsio) -o "$out/make_seeds"
rm -rf "$out/seeds"
QT_QPA_PLATFORM=offscreen "$out/make_seeds" "$out/seeds"

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

# Which format the loader recognises in each seed: each of the six must be reached.
if [ "$target" = load ]; then
  echo "readers reached by the seeds:" >&2
  FUZZ_LOAD_REPORT=1 "$out/fuzz_load" -runs=0 "$out/seeds" 2>&1 | sed -n 's/^fuzz_load reader: //p' | sort | uniq -c >&2
fi

# Some readers ask for whatever size a file gives (Qt's ICNS reader, no
# longer used, once asked for 8 GiB); the loader turns a refusal into its
# own failure, so large requests are let through and only memory really
# used is limited.
# An input that takes over 30 s is a finding too.
options=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=6144 -malloc_limit_mb=16384 -max_len=16384
         -artifact_prefix="$artifacts/" -print_final_stats=1)
if [ "$jobs" -gt 1 ]; then
  options+=(-fork="$jobs" -ignore_crashes=0)
fi
echo "fuzzing for $seconds s with $jobs process(es)" >&2
"$out/fuzz_$target" "${options[@]}" "$corpus" "$out/seeds"
