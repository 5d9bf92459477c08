# map and filter: one and several iterables, None as the predicate, lambdas, built-ins and
# functions, and their errors. (The subset builds lists where CPython returns iterators.)
def double(x):
    return x * 2
print(list(map(double, [1, 2, 3])), list(map(str, range(3))), list(map(lambda a, b: a + b, [1, 2, 3], (10, 20))))
print(list(filter(None, [0, 1, "", "a", [], [0], None])), list(filter(lambda s: s.startswith("a"), ["ab", "ba", "ac"])))
print(sum(map(len, ["ab", "c"])), sorted(filter(lambda n: n % 2, range(10)), reverse=True), list(map(int, "123")))
print(dict(map(lambda kv: (kv[1], kv[0]), {"a": 1, "b": 2}.items())), [x for x in map(abs, (-1, -2))])
for call in [lambda: map(double), lambda: filter(double), lambda: list(map(5, [1])), lambda: list(map(double, 5))]:
    try:
        call()
    except TypeError as e:
        print("TypeError", e)
