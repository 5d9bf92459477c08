#!/usr/bin/env python3
"""Appends custom sections to a WebAssembly module.

usage: add_sections.py IN.wasm OUT.wasm NAME=FILE ...   (payload read from FILE)
       add_sections.py IN.wasm OUT.wasm --json NAME=JSON ...
Each NAME=VALUE becomes one custom section (id 0) at the end of the module, in order. With
--json the values that follow are payload texts themselves; '@FILE' after --json reads a file.
"""
import sys


def leb128(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def custom_section(name, payload):
    name_bytes = name.encode("utf-8")
    body = leb128(len(name_bytes)) + name_bytes + payload
    return b"\x00" + leb128(len(body)) + body


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    with open(argv[1], "rb") as f:
        module = f.read()
    inline = False
    for arg in argv[3:]:
        if arg == "--json":
            inline = True
            continue
        name, _, value = arg.partition("=")
        if inline and not value.startswith("@"):
            payload = value.encode("utf-8")
        else:
            with open(value.lstrip("@"), "rb") as f:
                payload = f.read()
        module += custom_section(name, payload)
    with open(argv[2], "wb") as f:
        f.write(module)


if __name__ == "__main__":
    main(sys.argv)
