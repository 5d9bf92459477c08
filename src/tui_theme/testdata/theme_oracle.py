#!/usr/bin/python3
"""Resolves a theme file with PyYAML, independently of the program's reader.

Prints one line per token of each variant, dark first, in file order:
  "<variant> <token> <fg> <bg> <bold><italic><underlined><crossed_out>"
with colours as "r,g,b" or "-" when absent, and the modifiers as 0/1 digits. Checks the
root's keys, version and title on the way; any failure exits non-zero with a message.
"""
import math
import sys

import yaml


def fail(message):
    sys.exit("theme_oracle: " + message)


def lookup(root, pointer):
    node = root
    for raw in pointer.split("/")[1:]:
        key = raw.replace("~1", "/").replace("~0", "~")
        if not isinstance(node, dict) or key not in node:
            fail("target not found: #" + pointer)
        node = node[key]
    if node is None:
        fail("target is null: #" + pointer)
    return node


def resolve(root, node, path=()):
    if isinstance(node, list):
        return [resolve(root, x, path) for x in node]
    if not isinstance(node, dict):
        return node
    if "$ref" not in node:
        return {k: resolve(root, v, path) for k, v in node.items()}
    ref = node["$ref"]
    if len(node) != 1 or not isinstance(ref, str) or not ref.startswith("#/"):
        fail("bad $ref object: %r" % node)
    if ref in path:
        fail("cycle at " + ref)
    return resolve(root, lookup(root, ref[1:]), path + (ref,))


def channel(x):
    x = x * 255.0
    f = math.floor(x)
    c = f + 1 if x - f >= 0.5 else f  # halves away from zero (x is never negative here)
    return int(min(max(c, 0), 255))


def hsv_to_rgb(h, s, v):
    if s <= 0:
        return (channel(v),) * 3
    x = 6 * h
    i = math.floor(x)
    f = x - i
    p, q, t = (1 - s) * v, (1 - s * f) * v, (1 - (1 - f) * s) * v
    return tuple(channel(c) for c in [(v, t, p), (q, v, p), (p, v, t), (p, q, v), (t, p, v), (v, p, q)][i % 6])


def colour(c):
    if not isinstance(c, dict) or len(c) != 1:
        fail("bad colour %r" % c)
    (key, value), = c.items()
    if key == "hsv":
        h, s, v = value
        return hsv_to_rgb(min(max(h, 0), 360) / 360, min(max(s, 0), 1), min(max(v, 0), 1))
    if key == "rgb" and isinstance(value, str):
        return tuple(int(value[i:i + 2], 16) for i in (1, 3, 5))
    if key == "rgb":
        if any(isinstance(x, float) for x in value):
            return tuple(channel(min(max(float(x), 0.0), 1.0)) for x in value)
        return tuple(min(max(int(x), 0), 255) for x in value)
    fail("bad colour %r" % c)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    if sorted(doc) != sorted(["version", "title", "palette", "dark", "light"]):
        fail("root keys %r" % sorted(doc))
    if doc["version"] != 1 or isinstance(doc["version"], bool) or not isinstance(doc["version"], int):
        fail("version %r" % doc["version"])
    print("title", doc["title"])
    doc = resolve(doc, doc)
    for variant in ("dark", "light"):
        for token, style in doc[variant].items():
            fg = "-" if "fg" not in style else "%d,%d,%d" % colour(style["fg"])
            bg = "-" if "bg" not in style else "%d,%d,%d" % colour(style["bg"])
            mods = "".join("1" if style.get(k) is True else "0" for k in "bius")
            print(variant, token, fg, bg, mods)


main()
