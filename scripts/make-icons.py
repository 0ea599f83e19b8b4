#!/usr/bin/python3
"""Renders every raster icon from the product mark icons/tessaly-mark.svg: the
application icons of icons/ (the mark on a light rounded tile, in the sizes the
package installs) and the test page's icons of dist/icon/.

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
APP_OUT = ROOT / "icons"
PAGE_OUT = ROOT / "dist" / "icon"

APP_ICON_SIZE = 512
TILE = """<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}" viewBox="0 0 512 512">
  <rect x="16" y="16" width="480" height="480" rx="104" fill="#ffffff" stroke="#d5dbe3" stroke-width="4"/>
  <svg x="96" y="96" width="320" height="320" viewBox="0 0 64 64">{mark}</svg>
</svg>
"""

# Home-screen and manifest icons are opaque and keep the mark inside the
# central circle that maskable icons may be cropped to (radius 40 %).
PADDED_MARK_SHARE = 0.625


def render(svg: str, size: int) -> Image.Image:
    png = subprocess.run(
        ["rsvg-convert", "--unlimited", "--width", str(size), "--height", str(size)],
        input=svg.encode(),
        check=True,
        capture_output=True,
    ).stdout
    return Image.open(io.BytesIO(png)).convert("RGBA")


def render_mark(size: int) -> Image.Image:
    return render(MARK.read_text(), size)


def render_tile(size: int) -> Image.Image:
    # The mark's drawing without its own <svg> element, nested in the tile.
    text = MARK.read_text()
    body = text[text.index(">", text.index("<svg")) + 1:text.rindex("</svg>")]
    return render(TILE.format(size=size, mark=body), size)


def padded_on_white(size: int) -> Image.Image:
    mark_size = round(size * PADDED_MARK_SHARE)
    canvas = Image.new("RGBA", (size, size), (255, 255, 255, 255))
    offset = (size - mark_size) // 2
    canvas.alpha_composite(render_mark(mark_size), (offset, offset))
    return canvas.convert("RGB")


def save_png(image: Image.Image, name: str) -> None:
    image.save(PAGE_OUT / name, optimize=True)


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
    images = [ico_bitmap(render_mark(size)) for size in sizes]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    for size, data in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    (PAGE_OUT / name).write_bytes(directory + entries + b"".join(images))


def make_app_icons() -> None:
    render_tile(APP_ICON_SIZE).save(APP_OUT / "icon.png")
    for name, size in [("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)]:
        render_tile(size).save(APP_OUT / name)


def make_page_icons() -> None:
    PAGE_OUT.mkdir(parents=True, exist_ok=True)
    save_png(padded_on_white(180), "apple-touch-icon.png")
    save_png(render_mark(96), "favicon-96x96.png")
    save_png(padded_on_white(192), "web-app-manifest-192x192.png")
    save_png(padded_on_white(512), "web-app-manifest-512x512.png")
    save_ico([48, 32, 16], "favicon.ico")


def main() -> None:
    make_app_icons()
    make_page_icons()


if __name__ == "__main__":
    main()
