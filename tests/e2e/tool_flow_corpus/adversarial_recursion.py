# limits: max_recursion_depth=100
# worker: RecursionError: maximum recursion depth exceeded -- the recursion limit
def down(n):
    return down(n + 1)
down(0)
