# compare: unordered -- a set's order is its hash order in Python, insertion order in the subset
# Sets and frozensets: displays, comprehensions, set() and frozenset(), the operators and
# comparisons, membership, equality across the two kinds, frozensets as keys and members.
a = {3, 1, 2, 3}
b = set([2, 3, 4])
print(len(a), 2 in a, 9 in a, a == {1, 2, 3}, a == frozenset({1, 2, 3}), a != b, set(), frozenset())
print(sorted(a | b), sorted(a & b), sorted(a - b), sorted(a ^ b), a <= {1, 2, 3}, a < {1, 2, 3}, a < {0, 1, 2, 3})
print(a >= {1}, a > a, {1} < frozenset({1, 2}), type(frozenset({1}) | {2}).__name__, type({2} | frozenset({1})).__name__)
print({x % 3 for x in range(10)}, {*a, *"ab"} == {1, 2, 3, "a", "b"}, {(1, 2), (1, 2)}, {frozenset({1}): "k"})
print(frozenset("aab") == frozenset(["a", "b"]), set("hello") == set("ohel"), bool(set()), bool({0}))
print(sorted(frozenset(range(5))), sum({1, 2, 3}), max({4, 9, 2}), sorted({"b", "a"}), {1, 1.0, True})
print(set({"k": 1, "j": 2}) == {"j", "k"}, list({5}), tuple(frozenset([7])), {1: 2} == {1}, repr({frozenset()}))
x, y = {10, 20}
print(sorted([x, y]), [n for n in {4} if n], 3 in frozenset({3}), {None} | {None})
