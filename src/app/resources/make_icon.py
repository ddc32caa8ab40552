#!/usr/bin/python3
"""Draws the window icon ricnTitle: a bright ring-shaped band with a
centre dot over a dark square, the picture of a band of harmonic orders,
and the same artwork at the sizes the desktop's icon theme takes
(packaging/icons). Run by hand when the artwork changes; the build uses the
committed PNGs."""

from pathlib import Path

from PIL import Image, ImageDraw

HERE = Path(__file__).resolve().parent
THEME = HERE.parents[2] / "packaging" / "icons"
BACKGROUND = (18, 24, 44)
FAINT_RING = (52, 78, 128)
BAND = (255, 176, 32)
CENTRE = (64, 208, 255)


def draw(side: int) -> Image.Image:
    # Drawn large and reduced, which smooths the edges without an alpha channel.
    scale = 16
    big = side * scale
    image = Image.new("RGB", (big, big), BACKGROUND)
    pen = ImageDraw.Draw(image)
    c = big / 2

    def disc(radius: float, colour) -> None:
        pen.ellipse((c - radius, c - radius, c + radius, c + radius), fill=colour)

    # The faint outer ring only blurs the edge at 16 px, so it is left out there.
    if side > 16:
        disc(0.47 * big, FAINT_RING)
        disc(0.47 * big - 0.6 * scale, BACKGROUND)
    disc(0.38 * big, BAND)
    disc(0.22 * big, BACKGROUND)
    disc(0.09 * big, CENTRE)
    return image.resize((side, side), Image.LANCZOS)


def main() -> None:
    for side in (32, 16):
        draw(side).save(HERE / f"ricnTitle-{side}.png", optimize=True)
    THEME.mkdir(parents=True, exist_ok=True)
    for side in (16, 32, 48, 64, 128, 256):
        draw(side).save(THEME / f"spectrel-{side}.png", optimize=True)


if __name__ == "__main__":
    main()
