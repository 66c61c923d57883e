#!/usr/bin/env python3
"""Writes desktop/src/app/default_window_icon.cpp from desktop/assets/icons/32x32.png.

The default window icon is that PNG's picture as raw RGBA pixels (8 bits per channel, rows from top
to bottom), built into the program so it needs no image decoder at start-up. Run it after changing
the icon:

    python3 desktop/assets/icons/make_default_window_icon.py

Standard library only: it reads the 8-bit RGBA, non-interlaced PNGs this folder holds and refuses
any other kind.
"""
import pathlib
import struct
import sys
import zlib

ROOT = pathlib.Path(__file__).resolve().parents[3]
SOURCE = ROOT / "desktop/assets/icons/32x32.png"
TARGET = ROOT / "desktop/src/app/default_window_icon.cpp"
PER_LINE = 19  # what clang-format keeps on a line at 120 columns


def rgba_pixels(png: bytes) -> tuple[int, int, bytes]:
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{SOURCE}: not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        data = png[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", data)
        elif kind == b"IDAT":
            idat += data
        elif kind == b"IEND":
            break
    if header is None:
        sys.exit(f"{SOURCE}: no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        sys.exit(f"{SOURCE}: only 8-bit RGBA non-interlaced PNGs are read")
    raw = zlib.decompress(idat)
    stride, bpp = width * 4, 4
    out = bytearray()
    prev = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
            elif kind != 0:
                sys.exit(f"{SOURCE}: unknown filter {kind}")
        out += line
        prev = line
    return width, height, bytes(out)


def main() -> None:
    width, height, pixels = rgba_pixels(SOURCE.read_bytes())
    rows = []
    for i in range(0, len(pixels), PER_LINE):
        rows.append("    " + " ".join(f"0x{b:02x}," for b in pixels[i:i + PER_LINE]))
    text = f"""// The default window icon: the 32-pixel program icon (desktop/assets/icons/32x32.png) as raw
// RGBA pixels, rows from top to bottom. Written by desktop/assets/icons/make_default_window_icon.py
// from that file; the GUI tests check that the two still show the same picture.
#include "norvane/app/context.hpp"

namespace norvane::app {{

namespace {{

const unsigned char kPixels[{len(pixels)}] = {{
{chr(10).join(rows)}
}};

}}  // namespace

shell::RgbaImage default_window_icon() {{
  return shell::RgbaImage{{{width}, {height}, std::string(reinterpret_cast<const char*>(kPixels), sizeof kPixels)}};
}}

}}  // namespace norvane::app
"""
    TARGET.write_text(text)


if __name__ == "__main__":
    main()
