# List comprehensions with several clauses and conditions; their variables stay inside.
x = 'outer'
squares = [x * x for x in range(6) if x % 2 == 0]
pairs = [(i, j) for i in range(3) for j in range(i) if i != j]
nested = [[c for c in w] for w in ['ab', 'c']]
print(squares, pairs, nested, x)
def scaled(factor, items):
    return [factor * v for v in items]
scaled(3, [1, 2])
