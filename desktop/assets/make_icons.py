#!/usr/bin/env python3
"""Draws the program's icon (a white cloud on a blue rounded square) as PNG files.

Run it to regenerate desktop/assets/icons/*.png; only the standard library is used, so the
pictures are reproducible on any machine: make_icons.py [output folder]
"""
import math
import os
import struct
import sys
import zlib

SIZES = [16, 24, 32, 48, 64, 128, 256]
SUPERSAMPLE = 4


def rounded_square(x, y, half, radius):
    qx = abs(x) - (half - radius)
    qy = abs(y) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def circle(x, y, cx, cy, r):
    return math.hypot(x - cx, y - cy) - r


def cloud(x, y):
    # Union of three puffs and a flat base, in a unit square centred on 0.
    d = min(
        circle(x, y, -0.20, 0.06, 0.20),
        circle(x, y, 0.06, -0.06, 0.26),
        circle(x, y, 0.27, 0.09, 0.17),
    )
    # base: a capsule from (-0.20, 0.14) to (0.27, 0.14) with radius 0.12
    px = min(max(x, -0.20), 0.27)
    d = min(d, math.hypot(x - px, y - 0.14) - 0.12)
    return d


def pixel(x, y):
    """Colour of one point; x, y in [-0.5, 0.5]. Returns (r, g, b, a) in 0..1."""
    if rounded_square(x, y, 0.47, 0.11) > 0:
        return (0.0, 0.0, 0.0, 0.0)
    t = y + 0.5
    top = (0.15, 0.45, 0.95)
    bottom = (0.07, 0.25, 0.70)
    bg = tuple(a + (b - a) * t for a, b in zip(top, bottom))
    if cloud(x, y + 0.02) <= 0:
        # a small blue check mark inside the cloud tells "in step"
        u, v = x - 0.03, y - 0.03
        stroke = 0.045
        def segment(ax, ay, bx, by):
            dx, dy = bx - ax, by - ay
            h = max(0.0, min(1.0, ((u - ax) * dx + (v - ay) * dy) / (dx * dx + dy * dy)))
            return math.hypot(u - ax - h * dx, v - ay - h * dy)
        if min(segment(-0.12, 0.02, -0.03, 0.11), segment(-0.03, 0.11, 0.14, -0.07)) < stroke:
            return bg + (1.0,)
        return (1.0, 1.0, 1.0, 1.0)
    return bg + (1.0,)


def render(size):
    rows = []
    n = SUPERSAMPLE
    for j in range(size):
        row = bytearray()
        for i in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sj in range(n):
                for si in range(n):
                    x = (i + (si + 0.5) / n) / size - 0.5
                    y = (j + (sj + 0.5) / n) / size - 0.5
                    r, g, b, a = pixel(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            a = acc[3] / (n * n)
            if a > 0:
                rgb = [min(255, round(255 * c / acc[3])) for c in acc[:3]]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [round(255 * a)])
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + r for r in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "icons")
    os.makedirs(out, exist_ok=True)
    for size in SIZES:
        with open(os.path.join(out, f"{size}x{size}.png"), "wb") as f:
            f.write(png(size, render(size)))


if __name__ == "__main__":
    main()
