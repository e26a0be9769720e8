#!/usr/bin/env python3
"""Writes a data set of small maps for tilebatch, spread over folders, and prints its files.

    make_maps.py tilejoin|tilejoin2 <directory> <maps> [maps per folder]

tilejoin maps: an atlas NNNNN.bmp of 2 x 1 bordered 32-pixel tiles beside its layer table
NNNNN+1, two layers of 2 x 1 cells. tilejoin2 maps: a grid map NNNNN.dat of 2 x 2 cells and one
patch, beside its atlases NNNNN-2.bmp and NNNNN-1.bmp of 2 x 1 16-pixel tiles. Pixels and cells
come from a hash of the map's place in the set, so each map paints its own pictures and every run
writes the same files. Each input's path relative to the directory goes to the standard output,
one a line.
"""
import os
import struct
import sys


def mix(value):
    value &= 0xFFFFFFFF
    value ^= value >> 16
    value = (value * 0x7FEB352D) & 0xFFFFFFFF
    value ^= value >> 15
    value = (value * 0x846CA68B) & 0xFFFFFFFF
    return value ^ (value >> 16)


def atlas(width, height, seed):
    """A 32-bit bottom-up BMP of hashed pixels, every alpha byte set."""
    pixels = b"".join(struct.pack("<I", mix(seed * 0x9E3779B1 + i) | 0xFF000000) for i in range(width * height))
    header = struct.pack("<2sIIIIiiHHIIiiII", b"BM", 54 + len(pixels), 0, 54, 40, width, height, 1, 32, 0,
                         len(pixels), 2835, 2835, 0, 0)
    return header + pixels


def cells(count, columns, rows, seed):
    """Cells naming hashed tiles of a columns x rows atlas, about one in eight empty."""
    out = bytearray()
    for n in range(count):
        h = mix(seed * 0x85EBCA77 + n)
        out += b"\xff\xff" if h % 8 == 0 else bytes(((h >> 8) % columns, (h >> 16) % rows))
    return bytes(out)


def layer_table(seed):
    """Two layers of 2 x 1 cells, the second one cell further right."""
    layers = [(0, 0, cells(2, 2, 1, seed)), (1, 0, cells(2, 2, 1, seed + 1))]
    out = struct.pack("<H", len(layers)) + b"\0" * 14
    offset = 16 + 16 * len(layers)
    for x, y, data in layers:
        out += struct.pack("<IIHHHH", 0, offset, x, y, 2, 1)
        offset += len(data)
    return out + b"".join(data for _, _, data in layers)


def grid_map(seed):
    """A base grid of 2 x 2 cells and one patch of 1 x 1 cell at (1, 1), over two stacked atlases."""
    out = bytearray(struct.pack("<HH", 2, 2) + cells(4, 2, 2, seed) + struct.pack("<H", 1))
    table = len(out)
    out += b"\0\0"
    out += b"\0" * (-len(out) % 4)
    out[table:table + 2] = struct.pack("<H", len(out) // 4)
    out += struct.pack("<HHHH", 1, 1, 1, 1) + cells(1, 2, 2, seed + 1)
    return bytes(out)


def main():
    if len(sys.argv) not in (4, 5) or sys.argv[1] not in ("tilejoin", "tilejoin2"):
        sys.exit("usage: make_maps.py tilejoin|tilejoin2 <directory> <maps> [maps per folder]")
    program, root, maps = sys.argv[1], sys.argv[2], int(sys.argv[3])
    per_folder = int(sys.argv[4]) if len(sys.argv) == 5 else 100
    step = 2 if program == "tilejoin" else 3
    written = []
    for m in range(maps):
        folder = "d%03d" % (m // per_folder)
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        first = step * (m % per_folder) + 1
        if program == "tilejoin":
            files = {"%05d.bmp" % first: atlas(64, 32, m), "%05d" % (first + 1): layer_table(m)}
        else:
            files = {"%05d.bmp" % first: atlas(32, 16, 2 * m), "%05d.bmp" % (first + 1): atlas(32, 16, 2 * m + 1),
                     "%05d.dat" % (first + 2): grid_map(m)}
        for name, data in files.items():
            with open(os.path.join(root, folder, name), "wb") as out:
                out.write(data)
            written.append(folder + "/" + name)
    sys.stdout.write("".join(path + "\n" for path in written))


if __name__ == "__main__":
    main()
