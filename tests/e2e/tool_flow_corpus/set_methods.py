# compare: unordered -- a set's order is its hash order in Python, insertion order in the subset
# The set and frozenset methods: they take any iterable, keep the receiver's kind, and raise
# CPython's errors (KeyError with the item, unhashable members, arity).
s = {1, 2}
print(s.add(3), s.add(1), sorted(s), s.discard(9), s.discard(1), sorted(s), s.remove(2), s)
print(s.union([4], (5,)), s.intersection({3, 4}, [3]), {1, 2, 3}.difference([1], {2}), {1, 2}.symmetric_difference([2, 3]))
print({1}.issubset([1, 2]), {1, 2}.issuperset((2,)), frozenset([1]).union({2}), type(frozenset().copy()).__name__)
c = s.copy()
c.add(99)
print(sorted(c), s, s.union(), s.union() is s, frozenset([1]).copy() == frozenset([1]))
p = {7}
print(p.pop(), p, type(frozenset({1}).intersection([1])).__name__)
for call in [lambda: s.remove(42), lambda: set().pop(), lambda: s.add([1]), lambda: {[1, 2]}, lambda: [] in s,
             lambda: set(5), lambda: s.union(3), lambda: s.add(), lambda: s.pop(1), lambda: set(1, 2),
             lambda: {1} | [2], lambda: {1} < [1], lambda: {{1}}, lambda: {1: 2}[{1}], lambda: frozenset().add,
             lambda: set(k=1), lambda: s.issubset()]:
    try:
        call()
    except (KeyError, TypeError, AttributeError) as e:
        print(type(e).__name__, e)
s
