#!/usr/bin/python3
"""Renders every raster icon from the product mark icons/tessaly-mark.svg: the
application icons of icons/ (the mark on a light rounded tile, in the sizes the
package installs) and the test page's icons of dist/icon/.

Run once after the mark changes and commit the outputs:  /usr/bin/python3 scripts/make-icons.py
With --check it writes nothing, lists the committed outputs that differ from
what it renders, and fails if there are any (the unit test icons_match_the_mark).
Needs rsvg-convert (librsvg2-bin) and Pillow (python3-pil).
"""

import io
import struct
import subprocess
import sys
from pathlib import Path

from PIL import Image

ROOT = Path(__file__).resolve().parent.parent
MARK = ROOT / "icons" / "tessaly-mark.svg"
APP_OUT = ROOT / "icons"
PAGE_OUT = ROOT / "dist" / "icon"

# The hicolor sizes of the application icon, written as icons/NxN.png.
APP_ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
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


def png(image: Image.Image, **options) -> bytes:
    out = io.BytesIO()
    image.save(out, format="PNG", **options)
    return out.getvalue()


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


def ico(sizes: list[int]) -> bytes:
    images = [ico_bitmap(render_mark(size)) for size in sizes]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    for size, data in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return directory + entries + b"".join(images)


def app_icons() -> dict[Path, bytes]:
    return {APP_OUT / f"{size}x{size}.png": png(render_tile(size)) for size in APP_ICON_SIZES}


def page_icons() -> dict[Path, bytes]:
    return {
        PAGE_OUT / "apple-touch-icon.png": png(padded_on_white(180), optimize=True),
        PAGE_OUT / "favicon-96x96.png": png(render_mark(96), optimize=True),
        PAGE_OUT / "web-app-manifest-192x192.png": png(padded_on_white(192), optimize=True),
        PAGE_OUT / "web-app-manifest-512x512.png": png(padded_on_white(512), optimize=True),
        PAGE_OUT / "favicon.ico": ico([48, 32, 16]),
    }


def main() -> int:
    outputs = app_icons() | page_icons()
    if sys.argv[1:] == ["--check"]:
        stale = [path for path, data in outputs.items() if not path.is_file() or path.read_bytes() != data]
        for path in stale:
            print(f"{path.relative_to(ROOT)} is not what scripts/make-icons.py renders", file=sys.stderr)
        return 1 if stale else 0
    PAGE_OUT.mkdir(parents=True, exist_ok=True)
    for path, data in outputs.items():
        path.write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
