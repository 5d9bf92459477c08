# Numeric built-ins.
print(abs(-3), abs(-2.5), min(3, 1, 2), max([1, 9, 4]), sum([1, 2, 3]), sum([0.5, 0.25]), pow(2, 10), divmod(7, 2))
print(int('42'), int(' -7 '), int(3.99), int('ff', 16), float('2.5'), bool(''), bool([0]), str(12), round(3.14159, 2))
print(any([0, '', 1]), all([1, 'a']), all([]), isinstance(True, int), isinstance('x', (int, str)), type(1.0).__name__)
