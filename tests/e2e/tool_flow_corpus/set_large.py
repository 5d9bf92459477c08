# compare: unordered -- a set's order is its hash order in Python, insertion order in the subset
# Sets past a handful of members (looked up through a hash index): equal members across kinds,
# removal and pop keep membership right, and the operators on large sets.
s = set(range(500))
s.add(1.0)
s.add(True)
s |= {2**70, "s", (1, 2)}
print(len(s), 499.0 in s, 2.0**70 in s, (1, 2) in s, "s" in s, -1 in s)
for i in range(0, 500, 2):
    s.remove(i)
print(len(s), 0 in s, 1 in s, 498 in s, 499 in s, s.pop(), 1 in s)
s.discard(3)
print(3 in s, 5 in s, len(s & set(range(100))), len(set(range(50)) - s), len(s ^ set(range(20))))
print(sorted(x for x in s if isinstance(x, int) and x < 20), len({n % 37 for n in range(1000)}))
