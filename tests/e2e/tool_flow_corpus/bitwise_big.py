# Bitwise operations past 64 bits, as Python's infinite two's complement: mixed signs and sizes,
# results that shrink back into 64 bits, shifts, and the errors.
big = 2**100 + 2**64 + 12345
values = [big, -big, 2**64 - 1, -(2**64), 2**63, -1, 0, 7, -7, True, 2**200 - 1]
for a in values:
    print([(a & b, a | b, a ^ b) for b in values[:6]], ~a)
print((big >> 70) & 0xFF, (1 << 130) | 1, ((1 << 130) - 1) & -(1 << 65), -big >> 3, (-big) & 0xFFFF)
print(hex(big & ~0xFFFF), 0xFFFFFFFFFFFFFFFFFFFF ^ 0xF0F0F0F0F0F0F0F0F0F0 == 0x0F0F0F0F0F0F0F0F0F0F)
for expr in [lambda: big & 1.5, lambda: big | "x", lambda: big << -1, lambda: big >> -1]:
    try:
        expr()
    except (TypeError, ValueError) as e:
        print(type(e).__name__, e)
