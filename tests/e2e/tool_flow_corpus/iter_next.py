# iter and next: a list walked live, a range computed step by step, a loop left by break that
# leaves the rest to next(), the default, StopIteration, and iter()'s and next()'s errors.
items = [1, 2, 3]
it = iter(items)
print(next(it), iter(it) is it)
items.append(4)
print(list(it), next(it, "done"), next(it, None))
big = iter(range(10**9))
print(next(big), next(big), next(iter(range(5, 0, -2))))
words = iter("ab\u00e9")
for w in words:
    if w == "a":
        break
print(next(words), list(words), tuple(iter((1, 2))), sorted(iter({"b": 1, "a": 2})))
first, second, third = iter([5, 6, 7])
print(first, second, third, max(iter([3, 9, 2])), sum(iter(range(4))), [x * 2 for x in iter([1, 2])])
print(list(zip(iter("xy"), iter([1, 2, 3]))), dict(enumerate(iter("pq"))), list(map(str, iter([1]))))
try:
    next(iter([]))
except StopIteration as e:
    print("StopIteration", repr(e), e.args)
for call in [lambda: iter(5), lambda: next([1]), lambda: next(), lambda: next(iter([]), 1, 2), lambda: iter(None)]:
    try:
        call()
    except TypeError as e:
        print("TypeError", e)
next(iter(()))
