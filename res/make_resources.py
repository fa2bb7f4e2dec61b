#!/usr/bin/env python3
"""Draws the program icon and the dialog's background picture.

Writes, next to this script:
- TrelvoUI.ico: the 16x16 24-bit pixel art with its transparency mask first
  (the image a reader takes when it takes one), then 24, 32, 48 and 64 pixels
  in 32 bits with alpha and 256 pixels as PNG, so Windows draws the icon
  without scaling at 150 % and 200 %;
- TrelvoUI@2x.png: the same icon at 32x32, for a pixel ratio of 2;
- icons/hicolor/<N>x<N>/apps/com.trelvo.TrelvoUI.png for N in 16, 24, 32, 48,
  64, 128, 256, and icons/hicolor/scalable/apps/com.trelvo.TrelvoUI.svg, the
  icon theme's copies that the package installs;
- background.bmp: 480x340, 24 bits, bottom row first, 96 dpi;
- background@1.25x.bmp, background@1.5x.bmp, background@2x.bmp: the same
  picture at 600x425, 720x510 and 960x680, for the Windows dialog at 120, 144
  and 192 dpi;
- background@2x.png: the 960x680 picture, for a pixel ratio of 2.

Every size comes from one drawing: the icon is a list of shapes on a 16-unit
grid, sampled at pixel centres for 16 pixels (the exact pixel art of the .ico)
and smoothed by sampling each pixel many times for the larger sizes; the SVG
writes the same shapes out. The background is a function of continuous
coordinates sampled at each scale's own grid. Standard library only, so any
machine with Python 3 can remake them:

    python3 res/make_resources.py
"""

import math
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
APP_ID = "com.trelvo.TrelvoUI"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)

PEACH = (223, 150, 95)


# --- the icon ---------------------------------------------------------------

ICON_SIZE = 16
FRAME = (60, 60, 64)
ARROW = (30, 90, 220)
ARROW_EDGE = (15, 45, 130)
SUN = (255, 235, 90)

# The frame spans columns 0-13 and rows 1-13 of the 16-pixel grid.
FRAME_BOX = (0, 1, 14, 14)  # left, top, right, bottom (exclusive)
SKY_BOX = (1, 2, 13, 13)
SUN_CENTRE, SUN_RADIUS2 = (8.5, 5.5), 5


def sky_colour(v):
    """A warm sky from red at the top through orange to yellow."""
    t = max(0.0, min(1.0, (v - 0.5 - SKY_BOX[1]) / (SKY_BOX[3] - SKY_BOX[1] - 1)))
    return (220 + int(30 * t), 40 + int(170 * t), 20 + int(20 * t))


# The arrow: a head whose rows widen by one unit each way per row, from its tip
# at (12.5, 7.5), and a stem below; each drawn first in its edge colour, then
# inset by one unit in its own.
def in_head(u, v, inset):
    return 7 <= v < 12 - inset and abs(u - 12.5) <= v - 7.5 - inset


def in_stem(u, v, inset):
    return 11 + inset <= u < 14 - inset and 12 <= v < 16


def icon_shapes():
    """The shapes in painting order: (kind, test of a point, colour of a point)."""
    return [
        ("frame", lambda u, v: FRAME_BOX[0] <= u < FRAME_BOX[2] and FRAME_BOX[1] <= v < FRAME_BOX[3],
         lambda u, v: FRAME),
        ("sky", lambda u, v: SKY_BOX[0] <= u < SKY_BOX[2] and SKY_BOX[1] <= v < SKY_BOX[3],
         lambda u, v: sky_colour(v)),
        ("sun", lambda u, v: (u - SUN_CENTRE[0]) ** 2 + (v - SUN_CENTRE[1]) ** 2 <= SUN_RADIUS2,
         lambda u, v: SUN),
        ("head edge", lambda u, v: in_head(u, v, 0), lambda u, v: ARROW_EDGE),
        ("head", lambda u, v: in_head(u, v, 1), lambda u, v: ARROW),
        ("stem edge", lambda u, v: in_stem(u, v, 0), lambda u, v: ARROW_EDGE),
        ("stem", lambda u, v: in_stem(u, v, 1), lambda u, v: ARROW),
    ]


def icon_sample(u, v):
    """Colour at grid point (u, v), or None where the icon is transparent."""
    colour = None
    for _, inside, paint in icon_shapes():
        if inside(u, v):
            colour = paint(u, v)
    return colour


def icon_pixel(x, y):
    """Colour of 16-pixel icon pixel (x, y), top-left origin, or None for transparent."""
    return icon_sample(x + 0.5, y + 0.5)


def icon_rgba(size):
    """The icon at size x size pixels as rows of (r, g, b, a). At 16 pixels one
    sample a pixel keeps the pixel art; larger sizes average 8x8 samples."""
    scale = ICON_SIZE / size
    samples = 1 if size == ICON_SIZE else 8
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            r = g = b = a = 0
            for j in range(samples):
                for i in range(samples):
                    u = (x + (i + 0.5) / samples) * scale
                    v = (y + (j + 0.5) / samples) * scale
                    colour = icon_sample(u, v)
                    if colour is not None:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        a += 1
            if a == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((round(r / a), round(g / a), round(b / a),
                            round(255 * a / (samples * samples))))
        rows.append(row)
    return rows


WINDOWS_ICON_SIZES = (16, 24, 32, 48, 64, 256)


def make_icon_16():
    colours = bytearray()
    mask = bytearray()
    for y in reversed(range(ICON_SIZE)):  # bottom row first
        bits = 0
        for x in range(ICON_SIZE):
            pixel = icon_pixel(x, y)
            if pixel is None:
                colours += bytes((0, 0, 0))
                bits |= 1 << (15 - x)
            else:
                r, g, b = pixel
                colours += bytes((b, g, r))
        mask += struct.pack(">H", bits) + b"\0\0"  # rows padded to four bytes
    assert len(colours) == 768 and len(mask) == 64
    header = struct.pack("<IiiHHIIiiII", 40, ICON_SIZE, 2 * ICON_SIZE, 1, 24, 0, 768, 0, 0, 0, 0)
    image = header + colours + mask
    assert len(image) == 872
    return image


def make_icon_bgra(size):
    """A 32-bit icon image with alpha: header, bottom-up BGRA rows, and the
    1-bit mask that older readers use, set where the icon is transparent."""
    rows = icon_rgba(size)
    colours = bytearray()
    mask = bytearray()
    mask_row = (size + 31) // 32 * 4
    for row in reversed(rows):  # bottom row first
        bits = bytearray(mask_row)
        for x, (r, g, b, a) in enumerate(row):
            colours += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0,
                         len(colours) + len(mask), 0, 0, 0, 0)
    return header + colours + mask


def make_icon():
    images = []
    for size in WINDOWS_ICON_SIZES:
        if size == ICON_SIZE:
            images.append((size, 24, make_icon_16()))
        elif size == 256:
            images.append((size, 32, make_icon_png(size)))
        else:
            images.append((size, 32, make_icon_bgra(size)))
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, bits, image in images:
        # A width or height of 256 is written as 0.
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, bits, len(image), offset)
        offset += len(image)
    return directory + entries + b"".join(image for _, _, image in images)


def png(width, height, rows, alpha):
    """A PNG of 8-bit RGB or RGBA rows, top row first."""
    raw = bytearray()
    for row in rows:
        raw.append(0)  # no filter
        for pixel in row:
            raw += bytes(pixel[:4] if alpha else pixel[:3])

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    colour_type = 6 if alpha else 2
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def make_icon_png(size):
    return png(size, size, icon_rgba(size), alpha=True)


def make_icon_svg():
    """The same shapes as vector paths on the 16-unit grid."""
    def hex_colour(c):
        return "#%02x%02x%02x" % c

    top, bottom = SKY_BOX[1], SKY_BOX[3]
    stops = []
    for row in range(top, bottom):
        offset = (row - top + 0.5) / (bottom - top)
        stops.append('<stop offset="%.3f" stop-color="%s"/>' % (offset, hex_colour(sky_colour(row + 0.5))))

    def head(inset):
        tip = 7.5 + inset
        base = 12 - inset
        half = base - 7.5 - inset
        return "%g,%g %g,%g %g,%g" % (12.5, tip, 12.5 + half, base, 12.5 - half, base)

    def rect(box, fill):
        left, top_, right, bottom_ = box
        return '<rect x="%g" y="%g" width="%g" height="%g" fill="%s"/>' % (
            left, top_, right - left, bottom_ - top_, fill)

    parts = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 16 16">',
        '<defs><linearGradient id="sky" x1="0" y1="%g" x2="0" y2="%g" gradientUnits="userSpaceOnUse">'
        % (top, bottom) + "".join(stops) + "</linearGradient>"
        '<clipPath id="grid"><rect width="16" height="16"/></clipPath></defs>',
        '<g clip-path="url(#grid)">',
        rect(FRAME_BOX, hex_colour(FRAME)),
        rect(SKY_BOX, "url(#sky)"),
        '<circle cx="%g" cy="%g" r="%.4f" fill="%s"/>' % (
            SUN_CENTRE[0], SUN_CENTRE[1], math.sqrt(SUN_RADIUS2), hex_colour(SUN)),
        '<polygon points="%s" fill="%s"/>' % (head(0), hex_colour(ARROW_EDGE)),
        '<polygon points="%s" fill="%s"/>' % (head(1), hex_colour(ARROW)),
        rect((11, 12, 14, 16), hex_colour(ARROW_EDGE)),
        rect((12, 12, 13, 16), hex_colour(ARROW)),
        "</g>",
        "</svg>",
        "",
    ]
    return "\n".join(parts).encode()


# --- the background ---------------------------------------------------------

WIDTH, HEIGHT = 480, 340


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def smoothstep(edge0, edge1, v):
    t = max(0.0, min(1.0, (v - edge0) / (edge1 - edge0)))
    return t * t * (3 - 2 * t)


REELS = [  # centre x, centre y, radius
    (205, 140, 86),
    (365, 132, 88),
    (475, 215, 62),
]
REEL_RIM = (150, 118, 96)
REEL_DISC = (118, 92, 78)
REEL_HUB = (184, 160, 138)
REEL_HOLE = (205, 140, 96)
COIL_DARK = (82, 18, 14)
COIL_LIGHT = (126, 34, 24)
STRIP = (168, 44, 32)
SPROCKET = (70, 14, 10)


def reel_colour(x, y):
    for cx, cy, radius in REELS:
        dx, dy = x - cx, y - cy
        d = math.hypot(dx, dy)
        if d > radius:
            continue
        if d > radius * 0.9:
            return REEL_RIM
        if d < radius * 0.14:
            return REEL_HUB if d > radius * 0.06 else REEL_DISC
        angle = math.atan2(dy, dx)
        # Six windows cut into the disc between the hub and the rim.
        sector = (angle / (2 * math.pi) * 6) % 1.0
        if radius * 0.3 < d < radius * 0.78 and 0.18 < sector < 0.82:
            return REEL_HOLE
        shade = 0.85 + 0.15 * math.cos(angle - 0.8)
        return tuple(c * shade for c in REEL_DISC)
    return None


def coil_colour(x, y):
    # An elliptical coil of film in the lower left, wound in rings.
    cx, cy, rx, ry = 130, 222, 155, 62
    e = math.hypot((x - cx) / rx, (y - cy) / ry)
    if e > 1.0:
        return None
    ring = 0.5 + 0.5 * math.cos(e * 42)
    return mix(COIL_DARK, COIL_LIGHT, ring * (1.0 - e * 0.6))


def strip_colour(x, y):
    # A strip of red film down the left edge above the coil.
    if x > 36 or not 50 <= y <= 175:
        return None
    if (4 <= x <= 9 or 27 <= x <= 32) and (y // 7) % 2 == 0:
        return SPROCKET
    return STRIP


def background_pixel(x, y):
    colour = PEACH
    # A shadowy band behind the reels gives them depth.
    if y > 40:
        colour = mix(colour, (170, 110, 80), smoothstep(40, 90, y) * smoothstep(70, 140, x) * 0.7)
    reel = reel_colour(x, y)
    if reel is not None and y >= 40:
        colour = reel
    strip = strip_colour(x, y)
    if strip is not None:
        colour = strip
    coil = coil_colour(x, y)
    if coil is not None:
        colour = coil
    # The lower right fades back into peach; the bottom left corner stays dark red.
    fade = smoothstep(250, 300, y) * smoothstep(100, 150, x)
    colour = mix(colour, PEACH, fade)
    if y > 270 and x < 130:
        colour = mix(colour, COIL_DARK, smoothstep(270, 310, y) * (1 - smoothstep(60, 140, x)))
    # The top band is even: nothing is drawn there.
    if y < 40:
        colour = PEACH
    return colour


def box_blur(channel, width, height, radius):
    """One horizontal and one vertical pass of a box blur over a flat list."""
    out = [0.0] * (width * height)
    span = 2 * radius + 1
    for y in range(height):
        row = y * width
        total = sum(channel[row + min(max(i, 0), width - 1)] for i in range(-radius, radius + 1))
        for x in range(width):
            out[row + x] = total / span
            total += channel[row + min(x + radius + 1, width - 1)] - channel[row + max(x - radius, 0)]
    result = [0.0] * (width * height)
    for x in range(width):
        total = sum(out[min(max(i, 0), height - 1) * width + x] for i in range(-radius, radius + 1))
        for y in range(height):
            result[y * width + x] = total / span
            total += out[min(y + radius + 1, height - 1) * width + x] - out[max(y - radius, 0) * width + x]
    return result


# The scales the Windows dialog picks from, with the files that hold them.
WINDOWS_BACKGROUNDS = ((1, "background.bmp"), (1.25, "background@1.25x.bmp"),
                       (1.5, "background@1.5x.bmp"), (2, "background@2x.bmp"))


def scaled(length, scale):
    """A length of the 1x picture at `scale`, halves rounded up as Windows'
    MulDiv rounds them, so the dialog finds the same first row."""
    return int(math.floor(length * scale + 0.5))


def background_rows(scale):
    """The picture at `scale` times its size, as rows of (r, g, b), top row first."""
    width, height = scaled(WIDTH, scale), scaled(HEIGHT, scale)
    channels = [[0.0] * (width * height) for _ in range(3)]
    for y in range(height):
        # The 1x picture's pixel centres are whole coordinates.
        v = (y + 0.5) / scale - 0.5
        for x in range(width):
            colour = background_pixel((x + 0.5) / scale - 0.5, v)
            for c in range(3):
                channels[c][y * width + x] = colour[c]
    # Soft focus.
    for c in range(3):
        for _ in range(2):
            channels[c] = box_blur(channels[c], width, height, scaled(2, scale))
    # The band at the top stays one even colour, as the dialog never shows it
    # and the light area below it must match it exactly.
    for y in range(scaled(30, scale)):
        for x in range(width):
            for c in range(3):
                channels[c][y * width + x] = PEACH[c]
    return [[tuple(int(round(channels[c][y * width + x])) for c in range(3)) for x in range(width)]
            for y in range(height)]


def make_background(rows, scale=1):
    """A 24-bit bitmap file of `rows`, bottom row first, at 96 dpi times `scale`."""
    width, height = len(rows[0]), len(rows)
    stride = (width * 3 + 3) // 4 * 4
    pixels = bytearray()
    for row in reversed(rows):  # bottom row first
        for r, g, b in row:
            pixels += bytes((b, g, r))
        pixels += bytes(stride - width * 3)
    assert len(pixels) == stride * height
    density = scaled(3780, scale)  # pixels per metre
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, density, density, 0, 0)
    dib = info + bytes(pixels)
    assert scale != 1 or len(dib) == 489640
    file_header = struct.pack("<2sIHHI", b"BM", 14 + len(dib), 0, 0, 14 + 40)
    return file_header + dib


def main():
    (HERE / "TrelvoUI.ico").write_bytes(make_icon())
    (HERE / "TrelvoUI@2x.png").write_bytes(make_icon_png(2 * ICON_SIZE))
    themed = HERE / "icons" / "hicolor"
    for size in ICON_SIZES:
        folder = themed / ("%dx%d" % (size, size)) / "apps"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / (APP_ID + ".png")).write_bytes(make_icon_png(size))
    scalable = themed / "scalable" / "apps"
    scalable.mkdir(parents=True, exist_ok=True)
    (scalable / (APP_ID + ".svg")).write_bytes(make_icon_svg())
    for scale, name in WINDOWS_BACKGROUNDS:
        rows = background_rows(scale)
        (HERE / name).write_bytes(make_background(rows, scale))
        if scale == 2:
            (HERE / "background@2x.png").write_bytes(png(2 * WIDTH, 2 * HEIGHT, rows, alpha=False))


if __name__ == "__main__":
    main()
