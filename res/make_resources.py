#!/usr/bin/env python3
"""Draws the program icon and the dialog's background picture.

Writes TrelvoUI.ico (one 16x16 24-bit image with its transparency mask) and
background.bmp (480x340, 24 bits, bottom row first, 96 dpi) next to this
script. Standard library only, so any machine with Python 3 can remake them:

    python3 res/make_resources.py
"""

import math
import struct
from pathlib import Path

HERE = Path(__file__).resolve().parent

PEACH = (223, 150, 95)


# --- the icon ---------------------------------------------------------------

ICON_SIZE = 16
FRAME = (60, 60, 64)
ARROW = (30, 90, 220)
ARROW_EDGE = (15, 45, 130)


def icon_pixel(x, y):
    """Colour of icon pixel (x, y), top-left origin, or None for transparent."""
    # The upward arrow over the lower right corner: a head of rows 7-11, a stem below.
    head_rows = range(7, 12)
    if y in head_rows:
        half = y - 7
        if 12 - half <= x <= 12 + half:
            edge = x in (12 - half, 12 + half) or y == 11
            return ARROW_EDGE if edge else ARROW
    if 12 <= y <= 15 and 11 <= x <= 13:
        return ARROW_EDGE if x != 12 else ARROW
    # The picture in its frame.
    left, top, right, bottom = 0, 1, 13, 13
    if left <= x <= right and top <= y <= bottom:
        if x in (left, right) or y in (top, bottom):
            return FRAME
        # A warm sky from red at the top through orange to yellow, with a sun.
        t = (y - top - 1) / (bottom - top - 2)
        r = 220 + int(30 * t)
        g = 40 + int(170 * t)
        b = 20 + int(20 * t)
        if (x - 8) ** 2 + (y - 5) ** 2 <= 5:
            r, g, b = 255, 235, 90
        return (r, g, b)
    return None


def make_icon():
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
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", ICON_SIZE, ICON_SIZE, 0, 0, 1, 24, len(image), 6 + 16)
    return directory + entry + image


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


def make_background():
    channels = [[0.0] * (WIDTH * HEIGHT) for _ in range(3)]
    for y in range(HEIGHT):
        for x in range(WIDTH):
            colour = background_pixel(x, y)
            for c in range(3):
                channels[c][y * WIDTH + x] = colour[c]
    # Soft focus.
    for c in range(3):
        for _ in range(2):
            channels[c] = box_blur(channels[c], WIDTH, HEIGHT, 2)
    # The band at the top stays one even colour, as the dialog never shows it
    # and the light area below it must match it exactly.
    for y in range(30):
        for x in range(WIDTH):
            for c in range(3):
                channels[c][y * WIDTH + x] = PEACH[c]

    pixels = bytearray()
    for y in reversed(range(HEIGHT)):  # bottom row first
        for x in range(WIDTH):
            i = y * WIDTH + x
            r, g, b = (int(round(channels[c][i])) for c in range(3))
            pixels += bytes((b, g, r))
    assert len(pixels) == 1440 * HEIGHT
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, 0, 3780, 3780, 0, 0)
    dib = info + bytes(pixels)
    assert len(dib) == 489640
    file_header = struct.pack("<2sIHHI", b"BM", 14 + len(dib), 0, 0, 14 + 40)
    return file_header + dib


def main():
    (HERE / "TrelvoUI.ico").write_bytes(make_icon())
    (HERE / "background.bmp").write_bytes(make_background())


if __name__ == "__main__":
    main()
