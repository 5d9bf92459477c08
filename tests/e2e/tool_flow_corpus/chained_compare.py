# Chained comparisons evaluate each operand once, and short-circuit.
def v(x):
    print('v', x)
    return x
print(v(1) < v(2) < v(3))
print(v(3) < v(2) < v(1))
print(1 < 2 == 2 > 1, 'a' < 'b' <= 'b' != 'c', [1] == [1.0], (1, 2) < (1, 2, 0))
