#!/usr/bin/env python3
"""Draws the tray's three icons as .ico files (16 to 256 px, 32-bit colour).

    make_icons.py OUT_DIR   ->  OUT_DIR/lumo-1.ico (normal), lumo-2.ico (recording), lumo-3.ico (grey)

The mark is a light-blue ring with a dot on a dark rounded square; the recording icon adds a
red dot in the top right corner; the grey icon is the same mark in greys. The colours are
exact (no anti-aliasing) so that a screenshot can be searched for them.
"""
import os
import struct
import sys
import zlib

SIZES = [16, 20, 24, 32, 40, 48, 64, 128, 256]
COLOURS = {
    1: {"back": (0x12, 0x24, 0x3A), "mark": (0x5C, 0xC8, 0xFF), "dot": None},
    2: {"back": (0x12, 0x24, 0x3A), "mark": (0x5C, 0xC8, 0xFF), "dot": (0xE8, 0x21, 0x2B)},
    3: {"back": (0x4A, 0x4A, 0x4A), "mark": (0xB4, 0xB4, 0xB4), "dot": None},
}


def pixels(n, scheme):
    """Rows top to bottom of (r, g, b, a)."""
    rows = []
    r_corner = n * 0.22
    c = (n - 1) / 2.0
    for y in range(n):
        row = []
        for x in range(n):
            # Rounded square: outside the corner circles is transparent.
            dx = max(r_corner - x - 0.5, x + 0.5 - (n - r_corner), 0)
            dy = max(r_corner - y - 0.5, y + 0.5 - (n - r_corner), 0)
            if dx * dx + dy * dy > r_corner * r_corner:
                row.append((0, 0, 0, 0))
                continue
            px = scheme["back"]
            d = ((x - c) ** 2 + (y - c) ** 2) ** 0.5
            if n * 0.24 <= d <= n * 0.36 or d <= n * 0.1:
                px = scheme["mark"]
            if scheme["dot"] is not None:
                dd = ((x - n * 0.78) ** 2 + (y - n * 0.22) ** 2) ** 0.5
                if dd <= n * 0.2:
                    px = scheme["dot"]
            row.append((*px, 255))
        rows.append(row)
    return rows


def dib(n, rows):
    header = struct.pack("<IiiHHIIiiII", 40, n, n * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    data = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_stride = ((n + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + data + bytes(mask)


def png(n, rows):
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in row) for row in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(scheme):
    images = [(n, png(n, pixels(n, scheme)) if n == 256 else dib(n, pixels(n, scheme))) for n in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in images:
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(d for _, d in images)


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for number, scheme in COLOURS.items():
        with open(os.path.join(out_dir, f"lumo-{number}.ico"), "wb") as f:
            f.write(ico(scheme))


if __name__ == "__main__":
    main()
