#!/usr/bin/python3
"""Write a deterministic synthetic colour photograph as a JPEG (quality 92).

Smooth light gradients, hard-edged and soft shapes, fine texture and mild
sensor noise, so that the file compresses and filters like a real photo
rather than a flat test card. The same arguments always give the same bytes
(with the same PIL and libjpeg).

usage: make_photo.py OUTPUT [--width W] [--height H]
"""
import argparse
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFilter

SEED = 20240611


def smooth_field(rng, width, height, cells, radius):
    """Band-limited random field in about -1..1: coarse noise, upscaled and blurred."""
    cw = max(2, width // cells)
    ch = max(2, height // cells)
    coarse = rng.integers(0, 256, size=(ch, cw), dtype=np.uint8)
    img = Image.fromarray(coarse, "L").resize((width, height), Image.BICUBIC)
    if radius > 0:
        img = img.filter(ImageFilter.GaussianBlur(radius))
    return np.asarray(img, dtype=np.float32) / 127.5 - 1.0


def background(width, height):
    """Sky-to-ground gradient with a warm horizontal tint and a soft vignette."""
    y = np.linspace(0.0, 1.0, height, dtype=np.float32)[:, None]
    x = np.linspace(0.0, 1.0, width, dtype=np.float32)[None, :]
    sky = np.stack([90 + 60 * y + 0 * x, 140 + 50 * y + 0 * x, 215 - 40 * y + 0 * x], axis=-1)
    ground = np.stack([120 + 40 * x + 0 * y, 105 + 25 * x + 0 * y, 70 + 10 * x + 0 * y], axis=-1)
    horizon = 0.58 + 0.06 * np.sin(2 * np.pi * (1.3 * x + 0.1))
    t = 1.0 / (1.0 + np.exp(-(y - horizon) * 60.0))
    img = sky * (1 - t[..., None]) + ground * t[..., None]
    r2 = (x - 0.5) ** 2 + (y - 0.5) ** 2
    img *= (1.0 - 0.35 * r2)[..., None]
    return img.astype(np.float32)


def shapes(rng, width, height):
    """Hard-edged objects (buildings, discs, poles, a striped awning) on a black layer with a mask."""
    layer = Image.new("RGB", (width, height))
    mask = Image.new("L", (width, height))
    draw = ImageDraw.Draw(layer)
    mdraw = ImageDraw.Draw(mask)
    s = min(width, height)

    def colour():
        return tuple(int(v) for v in rng.integers(30, 230, size=3))

    for _ in range(9):  # buildings with windows
        w = int(rng.integers(s // 14, s // 6))
        h = int(rng.integers(s // 8, (2 * s) // 5))
        x0 = int(rng.integers(0, max(1, width - w)))
        y0 = int(height * 0.62) - h
        draw.rectangle([x0, y0, x0 + w, y0 + h], fill=colour())
        mdraw.rectangle([x0, y0, x0 + w, y0 + h], fill=255)
        step = max(6, s // 60)
        wc = colour()
        for wy in range(y0 + step, y0 + h - step, 2 * step):
            for wx in range(x0 + step, x0 + w - step, 2 * step):
                draw.rectangle([wx, wy, wx + step - 1, wy + step - 1], fill=wc)
    for _ in range(14):  # discs and ellipses
        rx = int(rng.integers(s // 40, s // 9))
        ry = int(rx * rng.uniform(0.6, 1.4))
        cx = int(rng.integers(0, width))
        cy = int(rng.integers(height // 3, height))
        box = [cx - rx, cy - ry, cx + rx, cy + ry]
        draw.ellipse(box, fill=colour(), outline=colour(), width=max(1, s // 500))
        mdraw.ellipse(box, fill=255)
    for _ in range(25):  # thin poles, wires
        x0 = int(rng.integers(0, width))
        y0 = int(rng.integers(0, height))
        x1 = x0 + int(rng.integers(-s // 3, s // 3))
        y1 = y0 + int(rng.integers(-s // 3, s // 3))
        lw = int(rng.integers(1, max(2, s // 300)))
        draw.line([x0, y0, x1, y1], fill=colour(), width=lw)
        mdraw.line([x0, y0, x1, y1], fill=255, width=lw)
    ax0, ay0 = width // 10, int(height * 0.7)
    stripe = max(4, s // 80)
    c1, c2 = colour(), colour()
    for i in range(24):  # awning stripes: a sharp periodic pattern
        x = ax0 + i * stripe
        draw.rectangle([x, ay0, x + stripe - 1, ay0 + s // 12], fill=c1 if i % 2 else c2)
        mdraw.rectangle([x, ay0, x + stripe - 1, ay0 + s // 12], fill=255)
    # Slight lens softness: edges a pixel or two wide, not aliased steps.
    layer = layer.filter(ImageFilter.GaussianBlur(0.8))
    mask = mask.filter(ImageFilter.GaussianBlur(0.8))
    return (np.asarray(layer, dtype=np.float32),
            np.asarray(mask, dtype=np.float32)[..., None] / 255.0)


def make_photo(width, height):
    rng = np.random.default_rng(SEED)
    img = background(width, height)

    # Clouds and uneven light: low-frequency colour variation.
    light = smooth_field(rng, width, height, cells=max(width, height) // 12, radius=8)
    img *= (1.0 + 0.12 * light)[..., None]
    tint = smooth_field(rng, width, height, cells=max(width, height) // 6, radius=4)
    img[..., 0] += 10 * tint
    img[..., 2] -= 10 * tint

    layer, mask = shapes(rng, width, height)
    img = img * (1 - mask) + layer * mask

    # Fine texture (foliage, fabric, grain of surfaces): several octaves of
    # detail, strong in some regions and faint in others, as in a real scene.
    busy = 0.5 + 0.5 * smooth_field(rng, width, height, cells=max(width, height) // 5, radius=3)
    busy = 0.35 + 0.65 * np.clip(busy, 0, 1) ** 2
    detail = np.zeros((height, width), dtype=np.float32)
    for cells, radius, amp in ((64, 2.0, 9.0), (16, 1.5, 8.0), (4, 1.0, 7.0), (1, 0.6, 5.0)):
        octave = smooth_field(rng, width, height, cells=cells, radius=radius)
        detail += (amp / max(float(octave.std()), 1e-6)) * octave
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float32)
    weave = np.sin(xx * 0.9 + 0.3 * yy) * np.sin(yy * 0.7)
    detail = detail * busy + 5 * weave * (mask[..., 0] > 0.5)
    img += detail[..., None] * np.array([1.0, 0.9, 0.8], dtype=np.float32)

    # Mild sensor noise, independent per channel.
    img += rng.normal(0.0, 3.5, size=img.shape).astype(np.float32)
    return Image.fromarray(np.clip(np.rint(img), 0, 255).astype(np.uint8), "RGB")


def main():
    p = argparse.ArgumentParser(description="Write a deterministic synthetic colour photo (JPEG, quality 92).")
    p.add_argument("output")
    p.add_argument("--width", type=int, default=4000)
    p.add_argument("--height", type=int, default=3000)
    a = p.parse_args()
    if a.width < 16 or a.height < 16:
        p.error("width and height must be at least 16")
    make_photo(a.width, a.height).save(a.output, "JPEG", quality=92)
    return 0


if __name__ == "__main__":
    sys.exit(main())
