# dict methods keep insertion order.
d = {'b': 1, 'a': 2}
d['c'] = 3
d['b'] = 4
d.update({'z': 0}, y=5)
print(d, d.get('a'), d.get('q'), d.get('q', 0), list(d.keys()), list(d.values()), list(d.items()))
print(d.pop('a'), d.pop('nope', None), d.setdefault('b', 9), d.setdefault('n', []), d.copy())
d
