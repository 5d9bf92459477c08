# keys(), values() and items() as live views: later changes show through; len, in, iteration,
# unpacking, repr, the set operations of keys and items views, equality, and the errors.
d = {"a": 1, "b": 2}
k, v, i = d.keys(), d.values(), d.items()
d["c"] = 3
print(k, v, i, len(k), len(i), "c" in k, 3 in v, ("a", 1) in i, ("a", 2) in i, "a" in i, bool({}.keys()))
print(list(k), sorted(v), [key + str(val) for key, val in i], tuple(k), max(v), dict(i) == d)
print(sorted(k & {"a", "z"}), sorted(k | ["z"]), sorted(k - "a"), sorted(k ^ {"a", "q"}), sorted(i & {("b", 2)}))
print(k == {"a", "b", "c"}, k == {"a"}, i == {("a", 1), ("b", 2), ("c", 3)}, k <= {"a", "b", "c", "d"}, k < k)
print(type(k).__name__, type(v).__name__, type(i).__name__, type(k & k).__name__, type(iter(v)).__name__)
print(v == v, d.values() == d.values(), {"a", "b", "c"} == k, {"q"} | k == {"a", "b", "c", "q"})
x, y, z = d.values()
first, second, third = d.items()
print(x + y + z, first, second, third, next(iter(d.items())), list(reversed(sorted(d.keys()))))
del d["a"]
print(k, v, i, repr(dict().items()))
try:
    for key in d.keys():
        d[key + "!"] = 0
except RuntimeError as e:
    print("RuntimeError", e)
for call in [lambda: k[0], lambda: v & {1}, lambda: k + k, lambda: i & {("a", [1])}]:
    try:
        call()
    except TypeError as e:
        print("TypeError", e)
