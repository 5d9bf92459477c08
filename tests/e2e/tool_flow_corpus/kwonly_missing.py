# A required keyword-only argument left out.
def f(a, *, key, other):
    return a
f(1)
