# type(x) and type(x).__name__ for every kind a script meets; `type(x) is ...` comparisons, and
# isinstance against the classes type() gives.
def f():
    pass
import math
values = [None, True, 1, 2**80, 1.5, "s", [1], (1,), {1: 2}, range(3), len, f, lambda: 0, "".join,
          math, ValueError("x"), ValueError, int, type, iter([1]), iter(()), iter("a"), iter("\u00e9"),
          iter({}), iter(range(2))]
print([type(v).__name__ for v in values])
print(type(1) is int, type(True) is bool, type(2**80) is int, type(None)() is None, type(int) is type)
print(type(type(None)).__name__, type(ValueError) is type, type(len) is type(print), type(f) is type(lambda: 1))
print(isinstance(f, type(f)), isinstance(None, type(None)), isinstance(int, type), isinstance(3, type))
print(isinstance(iter([]), type(iter([1, 2]))), type(iter([])) is type(iter(())))
for t in [type(len), type(iter([])), type(f)]:
    try:
        t()
    except TypeError as e:
        print("TypeError", type(e).__name__)
