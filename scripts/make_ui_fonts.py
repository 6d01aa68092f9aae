#!/usr/bin/python3
"""Regenerates the six JetBrains Mono woff2 subsets of the dashboard page.

Debian's fonts-jetbrains-mono ships static instances only, so the weight axis is rebuilt
here: the Regular (400) and ExtraBold (800) instances are interpolation-compatible masters
of one variable font with a `wght` axis from 400 to 800. That font is then cut into one
woff2 file per Unicode range, the ranges that style.css declares for each file.

Needs python3-fonttools and python3-brotli (scripts/bootstrap.sh installs them).
Run from anywhere: /usr/bin/python3 scripts/make_ui_fonts.py (Debian's Python, which has them)
"""
import logging
import os
import shutil
import sys
import tempfile

from fontTools import subset
from fontTools.designspaceLib import AxisDescriptor, DesignSpaceDocument, SourceDescriptor
from fontTools.varLib import build as build_variable

SOURCE_DIR = "/usr/share/fonts/truetype/jetbrains-mono"
LICENCE = "/usr/share/doc/fonts-jetbrains-mono/copyright"
OUT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "dashboard",
                       "ui", "fonts")

# The file name suffix and the Unicode range of each subset (kept in step with style.css).
SUBSETS = {
    "cyrillic-ext": "U+0460-052F, U+1C80-1C8A, U+20B4, U+2DE0-2DFF, U+A640-A69F, U+FE2E-FE2F",
    "cyrillic": "U+0301, U+0400-045F, U+0490-0491, U+04B0-04B1, U+2116",
    "greek": "U+0370-0377, U+037A-037F, U+0384-038A, U+038C, U+038E-03A1, U+03A3-03FF",
    "vietnamese": "U+0102-0103, U+0110-0111, U+0128-0129, U+0168-0169, U+01A0-01A1, "
                  "U+01AF-01B0, U+0300-0301, U+0303-0304, U+0308-0309, U+0323, U+0329, "
                  "U+1EA0-1EF9, U+20AB",
    "latin-ext": "U+0100-02BA, U+02BD-02C5, U+02C7-02CC, U+02CE-02D7, U+02DD-02FF, U+0304, "
                 "U+0308, U+0329, U+1D00-1DBF, U+1E00-1E9F, U+1EF2-1EFF, U+2020, "
                 "U+20A0-20AB, U+20AD-20C0, U+2113, U+2C60-2C7F, U+A720-A7FF",
    "latin": "U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, "
             "U+0308, U+0329, U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, "
             "U+FEFF, U+FFFD",
}


def parse_ranges(text):
    codes = []
    for part in text.split(","):
        part = part.strip()[2:]
        low, _, high = part.partition("-")
        codes.extend(range(int(low, 16), int(high or low, 16) + 1))
    return codes


def build_weight_axis(work_dir):
    doc = DesignSpaceDocument()
    axis = AxisDescriptor()
    axis.tag, axis.name = "wght", "Weight"
    axis.minimum, axis.default, axis.maximum = 400, 400, 800
    doc.addAxis(axis)
    for weight, name in ((400, "Regular"), (800, "ExtraBold")):
        source = SourceDescriptor()
        source.path = os.path.join(SOURCE_DIR, f"JetBrainsMono-{name}.ttf")
        source.location = {"Weight": weight}
        doc.addSource(source)
    font, _, _ = build_variable(doc)
    path = os.path.join(work_dir, "JetBrainsMono-wght.ttf")
    font.save(path)
    return path


def main():
    # A handful of combining marks differ between the two masters; they keep their Regular
    # outline at every weight, which varLib reports glyph by glyph.
    logging.getLogger("fontTools").setLevel(logging.ERROR)
    # Fixed font timestamps, so that a rebuild from the same package gives the same bytes.
    os.environ.setdefault("SOURCE_DATE_EPOCH", "1577836800")
    os.makedirs(OUT_DIR, exist_ok=True)
    with tempfile.TemporaryDirectory() as work_dir:
        variable = build_weight_axis(work_dir)
        for name, ranges in SUBSETS.items():
            out = os.path.join(OUT_DIR, f"jetbrains-mono-{name}.woff2")
            subset.main([variable, "--unicodes=" + ",".join(f"{c:04X}" for c in parse_ranges(ranges)),
                         "--flavor=woff2", "--layout-features=*", "--output-file=" + out])
            print(f"{out}: {os.path.getsize(out)} bytes")
    shutil.copyfile(LICENCE, os.path.join(OUT_DIR, "LICENSE"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
