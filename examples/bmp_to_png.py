#!/usr/bin/env python3
"""Converts an uncompressed 24- or 32-bit BMP picture (as the programs write them) to an RGB PNG.

    python3 examples/bmp_to_png.py <picture.bmp> <picture.png> [scale]

A scale of 2 or more enlarges the picture by repeating pixels. Standard library only.
"""
import struct
import sys
import zlib


def read_bmp(path):
    data = open(path, "rb").read()
    if data[:2] != b"BM":
        sys.exit(f"{path}: not a BMP file")
    offset, = struct.unpack_from("<I", data, 10)
    width, height, _, bits, compression = struct.unpack_from("<iiHHI", data, 18)
    if bits not in (24, 32) or compression not in (0, 3):
        sys.exit(f"{path}: only uncompressed 24- and 32-bit pictures are supported")
    step = bits // 8
    stride = (width * step + 3) & ~3
    rows = []
    for y in range(abs(height)):
        stored = y if height < 0 else abs(height) - 1 - y  # bottom-up unless the height is negative
        start = offset + stored * stride
        line = bytearray()
        for x in range(width):
            b, g, r = data[start + x * step:start + x * step + 3]
            line += bytes((r, g, b))
        rows.append(bytes(line))
    return width, abs(height), rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
                  chunk(b"IEND", b""))


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    scale = int(sys.argv[3]) if len(sys.argv) == 4 else 1
    width, height, rows = read_bmp(sys.argv[1])
    if scale > 1:
        rows = [b"".join(row[i:i + 3] * scale for i in range(0, len(row), 3)) for row in rows for _ in range(scale)]
        width, height = width * scale, height * scale
    write_png(sys.argv[2], width, height, rows)


if __name__ == "__main__":
    main()
