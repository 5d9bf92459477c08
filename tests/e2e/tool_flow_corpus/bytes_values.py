# bytes: literals and their escapes, repr's quoting, indexing to ints, slicing, iteration,
# membership, + and *, comparisons, bytes(), str.encode and bytes.decode with CPython's errors.
raw = b"a'b\x00\xff\n" + rb"\x41" + b'"' + b"\u00e9"
print(raw, len(raw), raw[0], raw[-1], raw[1:3], raw[::-1][:2], list(b"AZ"), b"" == bytes(), b"ab" < b"b")
print(b"it's", b'say "hi"', b'both \' and "', bytes([0, 127, 128, 255]), bytes(3), bytes(range(65, 68)), b"ab" * 2)
print(b"b" in b"abc", 98 in b"abc", b"xy" in b"axyb", bool(b""), b"x" == "x", sorted([b"b", b"a"]), b"caf\xc3\xa9".decode())
print("café".encode(), "é".encode("utf-8"), "abc".encode("ascii"), b"\xde\xad".hex(), type(b"").__name__, bytes(b"q"))
print(bytes("ok", "utf-8"), "snow ☃".encode().decode("utf_8"), [b for b in b"\x01\x02"], tuple(b"h"), {b"k": 1}[b"k"])
for call in [lambda: b"a" + "b", lambda: b"abc"[5], lambda: b"a"[str(1)], lambda: bytes([256]), lambda: bytes("x"),
             lambda: bytes(-1), lambda: bytes(1.5), lambda: "x" in b"x", lambda: 300 in b"x", lambda: b"a" < "a",
             lambda: "é".encode("ascii"), lambda: b"\xff".decode(), lambda: b"a\xc3".decode(), lambda: b"\xe2\x28".decode(),
             lambda: b"\x80".decode("ascii"), lambda: "x".encode("klingon"), lambda: bytes(["a"])]:
    try:
        call()
    except (TypeError, ValueError, IndexError, LookupError) as e:
        print(type(e).__name__, e)
b"trailing\x07"
