# Starred assignment targets: at the front, middle and end, taking nothing, from any iterable,
# nested, in a tuple display on the right, and the errors.
first, *rest = [1, 2, 3]
*init, last = "abc"
a, *mid, z = range(5)
p, *none, q = (1, 2)
(x, *ys), w = [iter([7, 8, 9]), 0]
t = 0, *rest, *"de"
print(first, rest, init, last, a, mid, z, p, none, q, x, ys, w, t)
[h, *tail] = {"k": 1, "j": 2}
print(h, tail)
try:
    u, *v, s = [1]
except ValueError as e:
    print("ValueError", e)
try:
    u, *v = 5
except TypeError as e:
    print("TypeError", e)
for head, *others in [(1, 2, 3), (4,), "xy"]:
    print(head, others)
print([b for a, *b in [(1, 2), (3, 4, 5)]])
def local_targets():
    for one, *more in [(1, 2)]:
        pass
    k, *m = "ab"
    return more, m
more, m = "global", "global"
print(local_targets(), more, m)
