#!/usr/bin/python3
"""Renders the raster icons of dist/icon/ from the product mark icons/tessaly-mark.svg.

Run once after the mark changes and commit the outputs:  /usr/bin/python3 scripts/make-icons.py
Needs rsvg-convert (librsvg2-bin) and Pillow (python3-pil).
"""

import io
import struct
import subprocess
from pathlib import Path

from PIL import Image

ROOT = Path(__file__).resolve().parent.parent
MARK = ROOT / "icons" / "tessaly-mark.svg"
OUT = ROOT / "dist" / "icon"

# Home-screen and manifest icons are opaque and keep the mark inside the
# central circle that maskable icons may be cropped to (radius 40 %).
PADDED_MARK_SHARE = 0.625


def render(size: int) -> Image.Image:
    png = subprocess.run(
        ["rsvg-convert", "--width", str(size), "--height", str(size), str(MARK)],
        check=True,
        capture_output=True,
    ).stdout
    return Image.open(io.BytesIO(png)).convert("RGBA")


def padded_on_white(size: int) -> Image.Image:
    mark_size = round(size * PADDED_MARK_SHARE)
    canvas = Image.new("RGBA", (size, size), (255, 255, 255, 255))
    offset = (size - mark_size) // 2
    canvas.alpha_composite(render(mark_size), (offset, offset))
    return canvas.convert("RGB")


def save_png(image: Image.Image, name: str) -> None:
    image.save(OUT / name, optimize=True)


def ico_bitmap(image: Image.Image) -> bytes:
    """One ICO image as a 32-bit BMP: header, BGRA rows bottom-up, then the AND mask."""
    width, height = image.size
    pixels = image.load()
    colour = bytearray()
    for y in reversed(range(height)):
        for x in range(width):
            r, g, b, a = pixels[x, y]
            colour += bytes((b, g, r, a))
    mask_row_bytes = ((width + 31) // 32) * 4
    mask = bytearray()
    for y in reversed(range(height)):
        row = bytearray(mask_row_bytes)
        for x in range(width):
            if pixels[x, y][3] == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        mask += row
    header = struct.pack(
        "<IiiHHIIiiII", 40, width, height * 2, 1, 32, 0, len(colour) + len(mask), 0, 0, 0, 0
    )
    return header + bytes(colour) + bytes(mask)


def save_ico(sizes: list[int], name: str) -> None:
    images = [ico_bitmap(render(size)) for size in sizes]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    for size, data in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    (OUT / name).write_bytes(directory + entries + b"".join(images))


def main() -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    save_png(padded_on_white(180), "apple-touch-icon.png")
    save_png(render(96), "favicon-96x96.png")
    save_png(padded_on_white(192), "web-app-manifest-192x192.png")
    save_png(padded_on_white(512), "web-app-manifest-512x512.png")
    save_ico([48, 32, 16], "favicon.ico")


if __name__ == "__main__":
    main()
