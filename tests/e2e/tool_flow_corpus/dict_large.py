# Dicts past a handful of keys (looked up through a hash index): keys equal across kinds find
# each other (1, 1.0, True; 2**70 and 2.0**70; equal tuples and frozensets), and deletion, pop,
# clear, setdefault and update keep lookups right.
d = {}
for i in range(1000):
    d[i] = i * i
d["s"] = "str"
d[(1, "t")] = "tuple"
d[frozenset({1, 2})] = "frozen"
d[2**70] = "big"
d[0.5] = "half"
d[b"k"] = "bytes"
print(len(d), d[1.0], d[True], d[999.0], d[2.0**70], d[(1, "t")], d[frozenset([2, 1])], d[0.5], d[b"k"], -1 in d)
d[1.0] = "one"
print(d[1], len(d), 1.5 in d, 2**70 + 1 in d, float(2**63) in d, 9223372036854775807 in d)
for i in range(0, 1000, 2):
    del d[i]
print(len(d), 0 in d, 1 in d, d.get(998), d.get(997), d.pop(3), 3 in d, d.setdefault(3, "back"), d[3])
d[0] = "zero"
print(list(d)[-1], d[0], len(d))
d.update({n: -n for n in range(990, 1010)})
print(d[995], d[1005], len(d), sum(1 for k in d if isinstance(k, int) and k < 0))
words = "the quick brown fox jumps over the lazy dog the end".split()
counts = {}
for w in words * 50:
    counts[w] = counts.get(w, 0) + 1
print(counts)
d.clear()
print(len(d), 5 in d, d.get(5, "gone"))
for i in range(20):
    d[str(i)] = i
print(d["19"], "20" in d, {k: v for k, v in d.items() if v > 16})
