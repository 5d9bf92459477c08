# A comprehension's variable is not visible after it.
[y for y in range(3)]
y
