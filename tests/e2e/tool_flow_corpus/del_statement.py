# del of names, list items and slices, and dict keys.
x = 1
l = list(range(10))
d = {'a': 1, 'b': 2, 'c': 3}
del x
del l[0], l[-1]
del l[::3]
del d['b']
m = list(range(8))
del m[6:1:-2]
print(l, d, m)
del d['zz']
