#!/usr/bin/env python3
"""Turns the last YUY2 frame of a raw file into a PNG (BT.601 limited range).

    yuy2-to-png.py FRAMES.yuy2 WIDTH HEIGHT OUT.png
"""
import struct
import sys
import zlib


def clamp(v):
    return 0 if v < 0 else 255 if v > 255 else v


def main():
    path, width, height, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    size = width * height * 2
    data = open(path, "rb").read()
    if len(data) < size:
        sys.exit(f"{path} holds no {width}x{height} YUY2 frame")
    frame = data[len(data) // size * size - size:len(data) // size * size]
    rows = []
    for y in range(height):
        row = bytearray([0])  # PNG filter: none
        line = frame[y * width * 2:(y + 1) * width * 2]
        for x in range(0, width * 2, 4):
            y0, u, y1, v = line[x], line[x + 1] - 128, line[x + 2], line[x + 3] - 128
            for luma in (y0, y1):
                c = 298 * (luma - 16) + 128
                row += bytes((clamp((c + 409 * v) >> 8), clamp((c - 100 * u - 208 * v) >> 8),
                              clamp((c + 516 * u) >> 8)))
        rows.append(bytes(row))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(
            ">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b"")
    open(out, "wb").write(png)


if __name__ == "__main__":
    main()
