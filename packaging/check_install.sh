#!/usr/bin/env bash
# check_install.sh BUILD_DIR: installs the built tree into a scratch prefix and
# builds the Debian package; both must hold every file in its place, valid
# desktop metadata, and a spectrel-band that runs.
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# A 40 x 30 PNG written with the standard library only.
/usr/bin/python3 - "$scratch/in.png" <<'PY'
import struct, sys, zlib
w, h = 40, 30
rows = b"".join(b"\0" + bytes((x * 6 + y * 3) & 255 for x in range(w) for _ in range(3)) for y in range(h))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                              + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
PY

check_tree() { # ROOT: the files an install puts under ROOT (a prefix such as /usr)
  local root=$1
  for f in bin/spectrel bin/spectrel-band; do
    [ -x "$root/$f" ] || fail "$root/$f is missing or not executable"
  done
  for side in 16 32 48 64 128 256; do
    [ -f "$root/share/icons/hicolor/${side}x${side}/apps/spectrel.png" ] || fail "icon ${side}x${side} is missing"
  done
  if [ -f "$build/bin/Spectrel_Manual_en.pdf" ]; then
    for f in Spectrel_Manual_en.pdf Spectrel_Manual.pdf; do
      [ -f "$root/share/doc/spectrel/$f" ] || fail "manual $f is missing"
    done
  fi
  [ -f "$root/share/doc/spectrel/copyright" ] || fail "the copyright file is missing"
  local changelog="$root/share/doc/spectrel/changelog.gz"
  [ -f "$changelog" ] || fail "the changelog is missing"
  # A new version needs its changelog entry.
  local logged
  logged=$(gzip -dc "$changelog" | sed -n '1s/^spectrel (\([^)]*\)).*/\1/p')
  [ "$logged" = "$version" ] || fail "the changelog's latest entry is for \"$logged\", the version is $version"
  if command -v help2man >/dev/null; then
    for program in spectrel spectrel-band; do
      local page="$root/share/man/man1/$program.1.gz" text
      [ -f "$page" ] || fail "the manual page of $program is missing"
      # Made from the program's own --help: every option it lists is there.
      text=$(gzip -dc "$page" | sed 's/\\-/-/g')
      for option in $("$root/bin/$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
        grep -q -F -- "$option" <<<"$text" || fail "$program.1 lacks $option"
      done
    done
  fi
  desktop-file-validate "$root/share/applications/org.spectrel.Spectrel.desktop" || fail "desktop entry"
  appstreamcli validate --no-net "$root/share/metainfo/org.spectrel.Spectrel.metainfo.xml" >/dev/null \
    || fail "metainfo: $(appstreamcli validate --no-net "$root/share/metainfo/org.spectrel.Spectrel.metainfo.xml")"
  rm -f "$scratch/out.png"
  "$root/bin/spectrel-band" --lower 2 "$scratch/in.png" "$scratch/out.png" || fail "installed spectrel-band failed"
  # cfitsio is opened by its run-time name when FITS is first written or read,
  # never linked: it and its network libraries would load at every start.
  for program in spectrel spectrel-band; do
    ! readelf -d "$root/bin/$program" | grep -q 'libcfitsio' || fail "$program links cfitsio"
  done
  rm -f "$scratch/out.fits" "$scratch/again.fits"
  "$root/bin/spectrel-band" --lower 2 --depth 16 "$scratch/in.png" "$scratch/out.fits" \
    && "$root/bin/spectrel-band" --lower 2 "$scratch/out.fits" "$scratch/again.fits" \
    || fail "installed spectrel-band failed to write and read FITS"
  [ -s "$scratch/out.png" ] || fail "installed spectrel-band wrote nothing"
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_tree "$scratch/prefix"

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/spectrel_*.deb)
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
maintainer=$(sed -n 's/^SPECTREL_MAINTAINER:[A-Z]*=//p' "$build/CMakeCache.txt")
[ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] || fail "the package's Maintainer is not $maintainer"
depends=$(dpkg-deb -f "$deb" Depends)
for p in libqt6widgets6 libfftw3-double3 qt6-qpa-plugins qt6-image-formats-plugins libcfitsio; do
  grep -q "$p" <<<"$depends" || fail "the package does not depend on $p: $depends"
done
dpkg-deb -x "$deb" "$scratch/root"
check_tree "$scratch/root/usr"
# apt resolves the package's dependencies against this machine's archive.
if [ "$(id -u)" -eq 0 ]; then
  apt-get install --simulate -qq "$deb" >/dev/null || fail "apt cannot install $deb"
fi
echo "installed tree and $(basename "$deb") are whole"
