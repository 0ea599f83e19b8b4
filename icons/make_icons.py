#!/usr/bin/python3
"""Draws the application icons from the product mark: the mark on a light
rounded tile, as PNGs of the packaging sizes, an .ico and an .icns.

Run from anywhere: /usr/bin/python3 icons/make_icons.py (needs rsvg-convert
from librsvg2-bin and python3-pil)."""

import pathlib
import subprocess
import tempfile

from PIL import Image

HERE = pathlib.Path(__file__).resolve().parent
MARK = HERE / "tessaly-mark.svg"
SIZE = 512
TILE = """<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}" viewBox="0 0 512 512">
  <rect x="16" y="16" width="480" height="480" rx="104" fill="#ffffff" stroke="#d5dbe3" stroke-width="4"/>
  <svg x="96" y="96" width="320" height="320" viewBox="0 0 64 64">{mark}</svg>
</svg>
"""


def mark_body() -> str:
    # The mark's drawing without its own <svg> element, to nest in the tile.
    text = MARK.read_text()
    return text[text.index(">", text.index("<svg")) + 1:text.rindex("</svg>")]


def render(size: int) -> Image.Image:
    with tempfile.TemporaryDirectory() as tmp:
        svg = pathlib.Path(tmp) / "tile.svg"
        png = pathlib.Path(tmp) / "tile.png"
        svg.write_text(TILE.format(size=size, mark=mark_body()))
        subprocess.run(["rsvg-convert", "--unlimited", "-w", str(size), "-h", str(size), "-o", str(png), str(svg)],
                       check=True)
        return Image.open(png).convert("RGBA")


def main() -> None:
    big = render(SIZE)
    big.save(HERE / "icon.png")
    for name, size in [("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)]:
        render(size).save(HERE / name)
    big.save(HERE / "icon.ico", sizes=[(16, 16), (32, 32), (48, 48), (64, 64), (128, 128), (256, 256)])
    big.save(HERE / "icon.icns")


if __name__ == "__main__":
    main()
