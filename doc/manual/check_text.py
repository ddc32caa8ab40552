#!/usr/bin/env python3
"""Checks that the text layer of a built manual reads back as its source.

usage: check_text.py MANUAL.pdf SOURCE.md TERMS.txt

TERMS.txt holds one term a line, each of which must be in the source and in
the text that pdftotext gets from the PDF; besides, every character of that
text must be one that the source holds, so that no glyph reads back as
another character (a radical for a kanji, a ligature for its letters).
Line breaks and spaces are left out of the comparison: the PDF breaks lines
where the source does not.
"""

import shutil
import subprocess
import sys
import unicodedata


def squeeze(text):
    return "".join(c for c in text if not c.isspace())


def describe(c):
    return f"U+{ord(c):04X} {unicodedata.name(c, '?')} ({c})"


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
        return 2
    pdf, source_path, terms_path = argv[1:]
    pdftotext = shutil.which("pdftotext")
    if not pdftotext:
        sys.stderr.write("check_text: pdftotext is not installed (package poppler-utils)\n")
        return 1
    with open(source_path, encoding="utf-8") as f:
        source = f.read()
    with open(terms_path, encoding="utf-8") as f:
        terms = [line.strip() for line in f if line.strip()]
    run = subprocess.run([pdftotext, "-enc", "UTF-8", pdf, "-"], capture_output=True)
    if run.returncode != 0:
        sys.stderr.write(f"check_text: pdftotext failed on {pdf}: {run.stderr.decode(errors='replace').strip()}\n")
        return 1
    text = run.stdout.decode("utf-8")

    faults = []
    if not terms:
        faults.append(f"{terms_path} names no term")
    plain_source, plain_text = squeeze(source), squeeze(text)
    for term in terms:
        if squeeze(term) not in plain_source:
            faults.append(f"term not in the source: {term}")
        elif squeeze(term) not in plain_text:
            faults.append(f"term not in the PDF's text: {term}")
    for c in sorted(set(plain_text) - set(plain_source)):
        faults.append(f"the PDF's text has a character that the source has not: {describe(c)}")

    for fault in faults:
        print(f"{pdf}: {fault}")
    if faults:
        return 1
    print(f"{pdf}: {len(terms)} terms found, every character from the source")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
