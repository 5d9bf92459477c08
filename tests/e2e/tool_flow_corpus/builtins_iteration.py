# Iteration built-ins.
print(list(range(5)), list(range(2, 11, 3)), list(range(5, 0, -2)), list(enumerate('ab', 1)), list(zip([1, 2, 3], 'xy')))
print(list(reversed([1, 2, 3])), sorted('banana'), sorted([3, 1, 2], reverse=True), len({'a': 1}), list('abc'), tuple([1, 2]))
dict([('a', 1), ('b', 2)])
