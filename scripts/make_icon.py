#!/usr/bin/env python3
"""Draws the application icon and writes icon/mi_icono.ico.

An almond-shaped eye whose iris is a small fundus photograph: orange retina,
yellow optic disc, darker macula and the two vessel arcades bending around it.
Everything is computed per pixel (supersampled for smooth edges), so the script
needs nothing beyond the Python standard library.

Sizes 16 to 128 are stored as 32-bit BMP entries, which every Windows version
reads; the 256-pixel entry is PNG-compressed, as Windows expects for that size.

Usage: python3 scripts/make_icon.py [output.ico]
"""

import math
import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
PNG_FROM = 256

# Geometry in unit coordinates: (0, 0) top left, (1, 1) bottom right.
CX, CY = 0.5, 0.5
EYE_HALF_W, EYE_HALF_H = 0.47, 0.30
# Each lid is an arc of a circle through both eye corners and the top (or bottom)
# of the eye; its centre lies on the vertical axis, LID_D beyond the eye's centre.
LID_D = (EYE_HALF_W ** 2 - EYE_HALF_H ** 2) / (2 * EYE_HALF_H)
LID_R = LID_D + EYE_HALF_H
IRIS_R = 0.255
DISC = (CX + 0.105, CY - 0.015, 0.052)
MACULA = (CX - 0.07, CY + 0.01, 0.05)
# Vessels as circular arcs that start at the disc centre: the arc's centre (x, y),
# its sweep in radians (y points down, so a negative sweep turns upwards) and its
# width at the disc.
ARCADES = (
    (CX - 0.07, CY + 0.085, -2.2, 0.026),  # superior temporal arcade, over the macula
    (CX - 0.07, CY - 0.095, 2.2, 0.024),   # inferior temporal arcade, under it
    (CX + 0.24, CY + 0.13, 1.0, 0.016),    # superior nasal branch
    (CX + 0.24, CY - 0.15, -1.0, 0.015),   # inferior nasal branch
)

OUTLINE = (20, 33, 61)
SCLERA = (246, 248, 252)
LIMBUS = (60, 24, 14)
VESSEL = (128, 22, 16)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def inside_lids(x, y, shrink):
    """Whether (x, y) lies inside the eye shape drawn `shrink` units inside the lids."""
    r = LID_R - shrink
    upper = (x - CX) ** 2 + (y - (CY + LID_D)) ** 2 <= r * r
    lower = (x - CX) ** 2 + (y - (CY - LID_D)) ** 2 <= r * r
    return upper and lower


def arcs_with_radius():
    """Each arc with its radius and start angle, so that it passes through the disc centre."""
    result = []
    for ax, ay, sweep, width in ARCADES:
        radius = math.hypot(DISC[0] - ax, DISC[1] - ay)
        start = math.atan2(DISC[1] - ay, DISC[0] - ax)
        result.append((ax, ay, radius, start, sweep, width))
    return result


ARCS = arcs_with_radius()


def vessel_cover(x, y):
    """Coverage (0 … 1) of the vessels at (x, y); vessels thin out towards their end."""
    cover = 0.0
    for ax, ay, radius, start, sweep, width in ARCS:
        angle = math.atan2(y - ay, x - ax)
        # Position along the arc, 0 at the disc, 1 at the vessel's end.
        turn = (angle - start) * (1.0 if sweep > 0 else -1.0)
        turn -= 2.0 * math.pi * math.floor(turn / (2.0 * math.pi))
        rel = turn / abs(sweep)
        if rel > 1.0:
            continue
        half = 0.5 * width * (1.0 - 0.65 * rel)
        dist = abs(math.hypot(x - ax, y - ay) - radius)
        if dist < half:
            cover = max(cover, 0.85 * (1.0 - 0.4 * rel))
    return cover


def shade(x, y, outline_w):
    """Colour and alpha of the icon at (x, y), or None where it is transparent."""
    if not inside_lids(x, y, 0.0):
        return None
    if not inside_lids(x, y, outline_w):
        return OUTLINE
    d_iris = math.hypot(x - CX, y - CY)
    if d_iris > IRIS_R:
        # Sclera, a little shadowed under the upper lid.
        shadow = max(0.0, min(1.0, (CY - EYE_HALF_H * 0.35 - y) / 0.25))
        return mix(SCLERA, (205, 212, 226), 0.55 * shadow)
    if d_iris > IRIS_R - max(outline_w * 0.6, 0.02):
        return LIMBUS
    t = d_iris / IRIS_R
    colour = mix((245, 142, 58), (176, 52, 24), t ** 1.4)
    mx, my, mr = MACULA
    dm = math.hypot(x - mx, y - my) / mr
    if dm < 1.0:
        colour = mix(colour, (132, 40, 20), 0.55 * (1.0 - dm * dm))
    dx, dy, dr = DISC
    dd = math.hypot(x - dx, y - dy) / dr
    if dd < 1.0:
        colour = mix((255, 247, 214), (255, 206, 112), dd ** 2)
    v = vessel_cover(x, y)
    if v > 0.0:
        colour = mix(colour, VESSEL, v)
    # Light reflected on the cornea.
    hx, hy, hr = CX - 0.095, CY - 0.105, 0.045
    dh = math.hypot(x - hx, y - hy) / hr
    if dh < 1.0:
        colour = mix(colour, (255, 255, 255), 0.8 * (1.0 - dh ** 3))
    return colour


def render(size):
    """RGBA rows (top to bottom) of the icon at `size` × `size` pixels."""
    samples = 4 if size <= 128 else 3
    # Lines must stay at least about one pixel wide at the smallest sizes.
    outline_w = max(0.05, 1.3 / size)
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0]
            hits = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / size
                    y = (py + (sy + 0.5) / samples) / size
                    c = shade(x, y, outline_w)
                    if c is not None:
                        hits += 1
                        for i in range(3):
                            acc[i] += c[i]
            if hits == 0:
                row += bytes((0, 0, 0, 0))
                continue
            # Colour averaged over the covered samples only (straight alpha),
            # coverage as alpha.
            row += bytes(int(round(acc[i] / hits)) for i in range(3))
            row.append(int(round(255 * hits / (samples * samples))))
        rows.append(bytes(row))
    return rows


def png_bytes(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def bmp_bytes(size, rows):
    """A 32-bit icon DIB: header, BGRA pixels bottom-up, then the 1-bit AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for r in reversed(rows):
        for i in range(0, len(r), 4):
            pixels += bytes((r[i + 2], r[i + 1], r[i], r[i + 3]))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for r in reversed(rows):
        line = bytearray(mask_stride)
        for x in range(size):
            if r[4 * x + 3] == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + bytes(pixels) + bytes(mask)


def ico_bytes(images):
    count = len(images)
    offset = 6 + 16 * count
    directory = struct.pack("<HHH", 0, 1, count)
    data = b""
    for size, blob in images:
        dim = 0 if size >= 256 else size  # 0 stands for 256 in the directory
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return directory + data


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "icon", "mi_icono.ico")
    images = []
    for size in SIZES:
        rows = render(size)
        blob = png_bytes(size, rows) if size >= PNG_FROM else bmp_bytes(size, rows)
        images.append((size, blob))
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "wb") as f:
        f.write(ico_bytes(images))
    if os.environ.get("MAKE_ICON_PREVIEW"):
        # A PNG of the largest size, to look at the drawing while tuning it.
        with open(os.environ["MAKE_ICON_PREVIEW"], "wb") as f:
            f.write(png_bytes(SIZES[-1], render(SIZES[-1])))


if __name__ == "__main__":
    main()
