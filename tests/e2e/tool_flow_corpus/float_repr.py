# Float reprs: shortest round trip with CPython's exponent switch points.
print(0.1 + 0.2, 1e16, 1e15, 1e-4, 1e-5, 1.0, -0.0, 3.0 * 2, 1 / 3, 2.5e-300, float('inf'), -float('inf'))
print(float('nan'), 123456789012345678.0, 0.5, 100.0, round(2.675, 2), round(0.5), round(1.5), round(-0.5))
[1e22, 1.5, 1e100]
