#!/usr/bin/env python3
"""Draws the window icon (a sensor disc with a thermometer) and writes
resources/NIMBA.ico with PNG-compressed images of 16, 32, 48 and 256 pixels."""
import math
import struct
import sys
import zlib


def pixel(x, y, size):
    c = (size - 1) / 2.0
    r = math.hypot(x - c, y - c) / (size / 2.0)
    if r > 1.0:
        return (0, 0, 0, 0)
    if r > 0.86:
        return (18, 74, 96, 255)  # rim
    u, v = (x - c) / size, (y - c) / size
    # thermometer: a vertical stem and a bulb below it
    if abs(u) < 0.07 and -0.32 < v < 0.14 or math.hypot(u, v - 0.18) < 0.13:
        return (255, 255, 255, 255)
    shade = int(150 + 60 * (1 - r))
    return (26, shade, 170, 255)


def png(size):
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y, size)) for x in range(size)) for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def ico(sizes):
    images = [png(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else "resources/NIMBA.ico"
    with open(target, "wb") as f:
        f.write(ico([16, 32, 48, 256]))
