#!/usr/bin/env python3
"""Packs PNG files into one Windows .ico, each PNG stored as its own image entry.

Usage: pack_ico.py OUT.ico IN-16.png IN-24.png ...
Every input must be a square PNG of at most 256 pixels; its size is read from the PNG header.
PNG-compressed entries are understood by Windows Vista and later and by Qt's ICO reader.
"""
import struct
import sys

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def png_size(data: bytes, name: str) -> int:
    if data[:8] != PNG_MAGIC or data[12:16] != b"IHDR":
        sys.exit(f"{name}: not a PNG file")
    width, height = struct.unpack(">II", data[16:24])
    if width != height or not 1 <= width <= 256:
        sys.exit(f"{name}: needs a square image of 1 to 256 pixels, got {width}x{height}")
    return width


def main() -> None:
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out, inputs = sys.argv[1], sys.argv[2:]
    images = []
    for name in inputs:
        with open(name, "rb") as f:
            data = f.read()
        images.append((png_size(data, name), data))
    images.sort(key=lambda item: item[0])

    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    directory = b""
    for size, data in images:
        side = 0 if size == 256 else size  # 0 stands for 256 in the one-byte fields
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out, "wb") as f:
        f.write(header + directory + b"".join(data for _, data in images))


if __name__ == "__main__":
    main()
