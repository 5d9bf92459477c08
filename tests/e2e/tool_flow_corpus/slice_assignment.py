# List slice assignment: growing, shrinking and inserting runs, negative and clamped bounds,
# any iterable on the right, the list itself on the right, steps, and the errors.
a = list(range(6))
a[1:3] = ["x", "y", "z"]
print(a)
a[:2] = []
print(a)
a[len(a):] = (7, 8)
a[0:0] = "pq"
print(a)
a[-2:] = range(3)
a[100:200] = [9]
a[4:1] = ["mid"]
print(a)
b = [1, 2, 3]
b[:] = b
b[1:1] = b
print(b)
c = list(range(8))
c[::2] = "abcd"
c[::-3] = [0, 0, 0]
print(c)
d = [1, 2, 3]
d[:] = {"k": 1}
d[1:] = iter([5, 6])
print(d, d[:0])
def uneven():
    e = [1, 2]
    e[::2] = [1, 2]
def not_iterable():
    e = [1]
    e[:] = 5
def not_iterable_step():
    e = [1, 2]
    e[::2] = 5
def zero_step():
    e = [1]
    e[::0] = []
def str_bound():
    e = [1]
    e["a":] = []
def on_tuple():
    t = (1, 2)
    t[:1] = [3]
def on_str():
    s = "ab"
    s[:1] = "c"
for case in [uneven, not_iterable, not_iterable_step, zero_step, str_bound, on_tuple, on_str]:
    try:
        case()
    except (TypeError, ValueError) as e:
        print(type(e).__name__, e)
