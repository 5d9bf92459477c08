#!/usr/bin/env python3
"""Checks a plugin package as the writer promises it: the fixed gzip header, every tar header's
checksum re-adding to the sum of its bytes, and exactly two zero blocks after the last entry.
Prints the entry names."""
import gzip
import sys

data = open(sys.argv[1], "rb").read()
assert data[:10] == bytes.fromhex("1f8b08000000000000ff"), data[:10].hex()
archive = gzip.decompress(data)
pos = 0
names = []
while True:
    header = archive[pos:pos + 512]
    assert len(header) == 512, "archive ends inside a header"
    if header == bytes(512):
        break
    expected = sum(header[:148]) + 8 * 0x20 + sum(header[156:])
    assert header[154:156] == b"\0 ", header[148:156]
    assert int(header[148:154], 8) == expected, (header[148:156], expected)
    size = int(header[124:135], 8)
    names.append(header[:100].rstrip(b"\0").decode())
    pos += 512 + (size + 511) // 512 * 512
assert archive[pos:] == bytes(1024), len(archive) - pos
print(" ".join(names))
