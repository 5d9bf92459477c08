# Calling a lambda wrongly names it as CPython does.
f = lambda x: x
f(1, 2)
