#!/usr/bin/python3
"""Regenerates the raster forms of the product mark for the dashboard page.

favicon.ico (16, 32 and 48 px, 32-bit images) is drawn from favicon.svg and
images/lumetra-logo.png (120 x 120 RGBA) from images/lumetra-logo.svg, both rendered by
headless Chromium (Debian's chromium, installed by scripts/bootstrap.sh) on a transparent
background. The icon holds PNG-compressed images, which every current browser and Windows
read. Run from anywhere: /usr/bin/python3 scripts/make_ui_images.py
"""
import os
import struct
import subprocess
import sys
import tempfile

UI_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "dashboard", "ui")
CHROMIUM = "/usr/bin/chromium"


def render(svg_path, size, out_path, work_dir):
    page = os.path.join(work_dir, f"mark-{size}.html")
    with open(svg_path, encoding="utf-8") as f:
        svg = f.read().replace("<svg ", f"<svg width='{size}' height='{size}' style='display:block' ", 1)
    with open(page, "w", encoding="utf-8") as f:
        f.write("<!DOCTYPE html><html><body style='margin:0;overflow:hidden;background:transparent'>"
                f"{svg}</body></html>")
    subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--no-first-run", f"--user-data-dir={work_dir}/profile",
                    "--default-background-color=00000000", f"--window-size={size},{size}",
                    f"--screenshot={out_path}", f"file://{page}"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out_path, "rb") as f:
        data = f.read()
    width, height = struct.unpack(">II", data[16:24])
    if (width, height) != (size, size):
        raise SystemExit(f"chromium drew {width}x{height} instead of {size}x{size}")
    return data


def write_ico(images, out_path):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = b"", b""
    for size, png in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
        blobs += png
    with open(out_path, "wb") as f:
        f.write(header + entries + blobs)


def main():
    with tempfile.TemporaryDirectory() as work_dir:
        favicon = os.path.join(UI_DIR, "favicon.svg")
        images = [(size, render(favicon, size, os.path.join(work_dir, f"{size}.png"), work_dir))
                  for size in (16, 32, 48)]
        write_ico(images, os.path.join(UI_DIR, "favicon.ico"))
        logo = render(os.path.join(UI_DIR, "images", "lumetra-logo.svg"), 120,
                      os.path.join(work_dir, "logo.png"), work_dir)
        with open(os.path.join(UI_DIR, "images", "lumetra-logo.png"), "wb") as f:
            f.write(logo)
    for name in ("favicon.ico", "images/lumetra-logo.png"):
        print(f"{name}: {os.path.getsize(os.path.join(UI_DIR, name))} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
