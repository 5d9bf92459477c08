# Floor division and modulo follow the divisor's sign; ** with a negative exponent is a float.
print(7 // 2, -7 // 2, 7 // -2, 7 % 3, -7 % 3, 7 % -3, -7.5 // 2, -7.5 % 2)
print(2 ** 10, 2 ** -2, (-2) ** 3, 2 ** 100, -(2 ** 100) // 7, (2 ** 100) % 97)
divmod(-17, 5), divmod(17.5, -4)
