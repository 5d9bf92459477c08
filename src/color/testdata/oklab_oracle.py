#!/usr/bin/python3
"""Reference values for the colour tests, from the published Oklab formulas (standard library only).

quantize: one line per colour of the grid (every 15th channel value): "r g b index".
accent:   one line per seed of accent_seeds(): "light_r light_g light_b dark_r dark_g dark_b".
"""
import math
import sys


def decode(c):
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def encode(c):
    return 12.92 * c if c <= 0.0031308 else 1.055 * c ** (1.0 / 2.4) - 0.055


def oklab(r8, g8, b8):
    r, g, b = decode(r8 / 255.0), decode(g8 / 255.0), decode(b8 / 255.0)
    l = math.cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b)
    m = math.cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b)
    s = math.cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b)
    L = 0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s
    return (min(max(L, 0.0), 1.0),
            1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
            0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s)


def palette():
    levels = [0, 95, 135, 175, 215, 255]
    table = []
    for r in range(6):
        for g in range(6):
            for b in range(6):
                table.append((16 + 36 * r + 6 * g + b, oklab(levels[r], levels[g], levels[b])))
    for i in range(24):
        v = 8 + 10 * i
        table.append((232 + i, oklab(v, v, v)))
    return table


def quantize(table, r, g, b):
    L, A, B = oklab(r, g, b)
    best, best_d = None, math.inf
    for index, (l, a, bb) in table:
        d = (l - L) * (l - L) + (a - A) * (a - A) + (bb - B) * (bb - B)
        if d < best_d:
            best, best_d = index, d
    return best


def channel(linear):
    c = min(max(encode(linear), 0.0), 1.0)
    return round(c * 255.0)  # half to even


def oklch_to_srgb(L, C, hue):
    C = max(C, 0.0)
    h = hue * (math.pi / 180.0)
    a, b = C * math.cos(h), C * math.sin(h)
    l_ = L + 0.3963377774 * a + 0.2158037573 * b
    m_ = L - 0.1055613458 * a - 0.0638541728 * b
    s_ = L - 0.0894841775 * a - 1.2914855480 * b
    l, m, s = l_ * l_ * l_, m_ * m_ * m_, s_ * s_ * s_
    return (channel(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s),
            channel(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s),
            channel(-0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s))


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001b3) % 2**64
    return h


def accent_seeds():
    fixed = ["", "plan", "execute", "orchestrate", "review", "Ünïcödé", "名前", "a b", "\t"]
    return fixed + ["facet-%d" % i for i in range(500)]


def main():
    if sys.argv[1] == "quantize":
        table = palette()
        for r in range(0, 256, 15):
            for g in range(0, 256, 15):
                for b in range(0, 256, 15):
                    print(r, g, b, quantize(table, r, g, b))
    elif sys.argv[1] == "accent":
        for seed in accent_seeds():
            hue = float(fnv1a64(seed.encode("utf-8")) % 360)
            print(*oklch_to_srgb(0.5, 0.12, hue), *oklch_to_srgb(0.8, 0.11, hue))


main()
