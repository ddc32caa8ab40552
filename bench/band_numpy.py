#!/usr/bin/python3
"""The band operation of spectrel-band, written as a user would script it
with numpy and scipy.fft: the peer of the benchmark.

Same job and same command line as the batch command: every channel is laid
on the power-of-two grid by centre sampling, optionally mirror-extended to
twice its size, transformed with complex 2-D FFTs on all cores, the mirror
groups of the band (Circle by default, Square with --square) are multiplied
by the gain, the inverse's real part is rounded (halves away from zero),
clamped to 0..255 and sampled back to the image's own size.

usage: band_numpy.py [--lower N] [--upper N] [--gain PERCENT]
                     [--reduce-artifact] [--square] [--verbose]
                     [--png-level 0-9] [--workers N] INPUT OUTPUT
"""
import argparse
import math
import os
import sys
import time

import numpy as np
import scipy.fft
from PIL import Image, ImageOps


def next_pow2(n):
    """The least power of two not below n (1 for n <= 1)."""
    p = 1
    while p < n:
        p *= 2
    return p


def centre_map(n_x, n_f):
    """x of each f for the centre-sampling map from n_f indices onto n_x."""
    f = np.arange(n_f, dtype=np.int64)
    return ((2 * f + 1) * n_x) // (2 * n_f)


def harmonic_maximum(w, h, w2, h2, reduce_artifact):
    """sqrt(2) * (m // 2) rounded up after subtracting 1, m the transform's
    longer side; where the band 0..that leaves the corner of the spectrum out
    (the limits are scaled by the source's aspect), the smallest order whose
    band reaches every mirror group in both shapes."""
    if reduce_artifact:
        w2, h2 = 2 * w2, 2 * h2
    m = max(w2, h2)
    v = math.sqrt(2.0) * (m // 2) - 1.0
    n = int(v)  # truncation toward zero
    if v != n:
        n += 1
    hm, hn = w2 // 2, h2 // 2
    if hm == 0 or hn == 0:
        return n

    # The radius and the scaled limits grow with the orders: the band holds
    # every group once it holds the corner group (band_mask's arithmetic).
    def reaches(upper):
        x_range, y_range = get_limits(w, h, 0, upper)
        qx, qy = float(hm - 1), float(hn - 1)
        if w2 > h2:
            s = w / (h / qy) if qy > 0 else 0.0
            r, top = math.sqrt(qx * qx + s * s), x_range[1]
        else:
            s = h / (w / qx) if qx > 0 else 0.0
            r, top = math.sqrt(s * s + qy * qy), y_range[1]
        return r <= top and qx <= x_range[1] and qy <= y_range[1]

    if reaches(n):
        return n
    low, high = n, 4 * m + 4
    while high - low > 1:
        middle = (low + high) // 2
        if reaches(middle):
            high = middle
        else:
            low = middle
    return high


def get_limits(w, h, lower, upper):
    """Per-axis ranges: the longer side takes the limits, the shorter one scales them."""
    def scaled(long_side, short_side, lim):
        # Python's round() on a float rounds halves to even.
        return 0 if lim == 0 else int(round(short_side / (long_side / lim)))

    if w == h:
        return (lower, upper), (lower, upper)
    if w > h:
        return (lower, upper), (scaled(w, h, lower), scaled(w, h, upper))
    return (scaled(h, w, lower), scaled(h, w, upper)), (lower, upper)


def band_mask(m, n, w, h, x_range, y_range, square):
    """Boolean mask (n rows, m columns) of the selected mirror groups."""
    hm, hn = m // 2, n // 2
    mask = np.zeros((n, m), dtype=bool)
    if hm == 0 or hn == 0:
        return mask
    qx = np.arange(hm, dtype=np.float64)
    qy = np.arange(hn, dtype=np.float64)
    if square:
        inx = (x_range[0] <= qx) & (qx <= x_range[1])
        iny = (y_range[0] <= qy) & (qy <= y_range[1])
        q = iny[:, None] & inx[None, :]
    else:
        with np.errstate(divide="ignore"):
            if m > n:
                lo, hi = float(x_range[0]), float(x_range[1])
                s = np.where(qy > 0, w / (h / qy), 0.0)  # same order of operations as ours
                r = np.sqrt(qx[None, :] * qx[None, :] + (s * s)[:, None])
            else:
                lo, hi = float(y_range[0]), float(y_range[1])
                s = np.where(qx > 0, h / (w / qx), 0.0)
                r = np.sqrt((s * s)[None, :] + qy[:, None] * qy[:, None])
        q = (lo <= r) & (r <= hi)
    # Column m-1-x mirrors column x, row n-1-y mirrors row y.
    mask[:hn, :hm] = q
    mask[:hn, m - hm:] = q[:, ::-1]
    mask[n - hn:, :hm] = q[::-1, :]
    mask[n - hn:, m - hm:] = q[::-1, ::-1]
    return mask


def to_byte(v):
    """Round halves away from zero, clamp to 0..255 (exact, unlike floor(v + 0.5))."""
    # Clamping first is the same for these two steps and leaves only v >= 0.
    c = np.clip(v, 0.0, 255.0)
    r = np.floor(c)
    r += (c - r) >= 0.5
    return r.astype(np.uint8)


def limit_band(grid, w, h, x_range, y_range, gain, reduce_artifact, square, workers, stats):
    """One channel on the power-of-two grid, band scaled by gain."""
    h2, w2 = grid.shape
    if reduce_artifact:
        top = np.concatenate([grid, grid[:, ::-1]], axis=1)
        data = np.concatenate([top, top[::-1, :]], axis=0)
        del top
    else:
        data = grid
    n, m = data.shape
    t0 = time.perf_counter()
    spectrum = scipy.fft.fft2(data, workers=workers)
    stats["transforms"] += time.perf_counter() - t0
    del data
    mask = band_mask(m, n, w, h, x_range, y_range, square)
    np.multiply(spectrum, gain, out=spectrum, where=mask)
    del mask
    t0 = time.perf_counter()
    inv = scipy.fft.ifft2(spectrum, workers=workers, overwrite_x=True)
    stats["transforms"] += time.perf_counter() - t0
    del spectrum
    return to_byte(inv.real[:h2, :w2])


def load(path):
    im = Image.open(path)
    im.load()
    if im.getexif().get(0x0112, 1) != 1:
        im = ImageOps.exif_transpose(im)
    if im.mode in ("1", "L", "I", "I;16", "F"):
        return np.asarray(im.convert("L"))[..., None], None, "L"
    if "A" in im.mode or "transparency" in im.info:
        rgba = np.asarray(im.convert("RGBA"))
        return rgba[..., :3], rgba[..., 3], "RGBA"
    return np.asarray(im.convert("RGB")), None, "RGB"


def process(pixels, a, workers, stats):
    h, w, channels = pixels.shape
    w2, h2 = next_pow2(w), next_pow2(h)
    hmax = harmonic_maximum(w, h, w2, h2, a.reduce_artifact)
    upper = hmax if a.upper is None else a.upper
    if not (0 <= a.lower <= hmax and 0 <= upper <= hmax) or a.lower > upper:
        raise UsageError(f"limits must satisfy 0 <= lower <= upper <= {hmax} for this image "
                         f"(got lower {a.lower}, upper {upper})")
    x_range, y_range = get_limits(w, h, a.lower, upper)
    gain = a.gain / 100.0

    sx = centre_map(w, w2)
    sy = centre_map(h, h2)
    tx = centre_map(w2, w)
    ty = centre_map(h2, h)
    out = np.empty_like(pixels)
    for c in range(channels):
        grid = pixels[sy[:, None], sx[None, :], c]
        res = limit_band(grid, w, h, x_range, y_range, gain, a.reduce_artifact, a.square,
                         workers, stats)
        del grid
        out[..., c] = res[ty[:, None], tx[None, :]]
        del res
    return out


def save(path, pixels, alpha, mode, png_level):
    if mode == "L":
        im = Image.fromarray(pixels[..., 0], "L")
    elif mode == "RGBA":
        im = Image.fromarray(np.dstack([pixels, alpha]), "RGBA")
    else:
        im = Image.fromarray(pixels, "RGB")
    ext = os.path.splitext(path)[1].lower()
    fmt = {".png": "PNG", ".jpg": "JPEG", ".jpeg": "JPEG", ".bmp": "BMP",
           ".tif": "TIFF", ".tiff": "TIFF"}.get(ext)
    if fmt is None:
        raise UsageError(f"unknown output format '{ext}' (png, jpg, jpeg, bmp, tif, tiff)")
    if fmt == "JPEG" and im.mode == "RGBA":
        im = im.convert("RGB")
    opts = {"compress_level": png_level} if fmt == "PNG" else {}
    tmp = path + ".part"
    try:
        im.save(tmp, fmt, **opts)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.remove(tmp)
        raise


class UsageError(Exception):
    pass


def main():
    p = argparse.ArgumentParser(description="Band operation with numpy + scipy.fft (peer of spectrel-band).")
    p.add_argument("input")
    p.add_argument("output")
    p.add_argument("--lower", type=int, default=20)
    p.add_argument("--upper", type=int, default=None, help="default: the harmonic maximum")
    p.add_argument("--gain", type=float, default=0.0, help="percent, 0 to 500")
    p.add_argument("--reduce-artifact", action="store_true")
    p.add_argument("--square", action="store_true")
    p.add_argument("--verbose", action="store_true")
    p.add_argument("--png-level", type=int, default=6, choices=range(10), metavar="0-9")
    p.add_argument("--workers", type=int, default=len(os.sched_getaffinity(0)))
    a = p.parse_args()
    if not 0.0 <= a.gain <= 500.0:
        p.error("gain must lie in 0 to 500")
    if a.workers < 1:
        p.error("workers must be at least 1")

    stats = {"transforms": 0.0}
    try:
        t0 = time.perf_counter()
        pixels, alpha, mode = load(a.input)
        t1 = time.perf_counter()
        out = process(pixels, a, a.workers, stats)
        t2 = time.perf_counter()
        save(a.output, out, alpha, mode, a.png_level)
        t3 = time.perf_counter()
    except UsageError as e:
        print(f"band_numpy.py: {e}", file=sys.stderr)
        return 2
    except Exception as e:  # one line, like the batch command
        print(f"band_numpy.py: {e}", file=sys.stderr)
        return 1
    if a.verbose:
        print(f"load: {t1 - t0:.3f} s", file=sys.stderr)
        print(f"processing: {t2 - t1:.3f} s", file=sys.stderr)
        print(f"transforms: {stats['transforms']:.3f} s", file=sys.stderr)
        print(f"save: {t3 - t2:.3f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
