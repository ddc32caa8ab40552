#!/usr/bin/env python3
"""Writes a copy of a TrueType font under a new family name, with the radical
code points left out of its character map wherever their glyph is also the
glyph of another character.

usage: make_font.py SOURCE.ttf FAMILY OUTPUT.ttf

Japanese fonts draw a Kangxi radical (U+2F00..U+2FDF) or a CJK radical
supplement form (U+2E80..U+2EFF) with the very glyph of the ideograph it
looks like: U+2FBC and U+9AD8 (高) share one glyph. A PDF names the text of a
glyph by one code point, and Qt's PDF engine takes the lowest that maps to
it, so a manual set in such a font would read back as radicals. The copy
keeps every glyph and every other mapping, so the pages look the same.
"""

import sys

from fontTools.ttLib import TTFont

RADICALS = range(0x2E80, 0x2FE0)


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
        return 2
    source, family, output = argv[1:]
    try:
        font = TTFont(source)
    except Exception as error:  # fontTools raises many kinds for a bad file
        sys.stderr.write(f"make_font: cannot read {source}: {error}\n")
        return 1

    cmap = font["cmap"]
    served = {}
    for table in cmap.tables:
        if table.isUnicode():
            for code, glyph in table.cmap.items():
                if code not in RADICALS:
                    served.setdefault(glyph, code)
    dropped = set()
    for table in cmap.tables:
        if table.isUnicode() and hasattr(table, "cmap"):
            for code in [c for c, g in table.cmap.items() if c in RADICALS and g in served]:
                del table.cmap[code]
                dropped.add(code)

    # Another family name, so that the copy never stands in for the installed
    # original, and no derived font goes by the original's name.
    style = font["name"].getDebugName(2) or "Regular"
    names = {1: family, 3: f"{family} {style}", 4: f"{family} {style}" if style != "Regular" else family,
             6: (family + "-" + style).replace(" ", ""), 16: family}
    for record in list(font["name"].names):
        if record.nameID in names or record.nameID == 17:
            font["name"].removeNames(nameID=record.nameID)
    for name_id, text in names.items():
        font["name"].setName(text, name_id, 3, 1, 0x409)
        font["name"].setName(text, name_id, 1, 0, 0)
    font["name"].setName(style, 2, 3, 1, 0x409)
    font["name"].setName(style, 2, 1, 0, 0)

    try:
        font.save(output)
    except OSError as error:
        sys.stderr.write(f"make_font: cannot write {output}: {error}\n")
        return 1
    print(f"make_font: {family}: {len(dropped)} radical code points left out")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
