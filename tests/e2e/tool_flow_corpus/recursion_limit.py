# Unbounded recursion.
# compare: type -- the subset's depth limit and CPython's differ in where they stop, not in the type
def down(n):
    return down(n + 1)
down(0)
