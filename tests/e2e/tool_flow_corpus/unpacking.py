# Tuple unpacking and swaps.
a, b = 1, 2
a, b = b, a
(c, d), e = [3, 4], 5
x = y = 7
x += 1
print(a, b, c, d, e, x, y)
p, q = [1, 2, 3]
