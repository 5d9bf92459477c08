# Dict comprehensions, and counting with them.
words = ['apple', 'bob', 'apple', 'cat', 'bob', 'apple']
counts = {w: words.count(w) for w in words}
inverted = {v: k for k, v in counts.items() if v > 1}
print(counts, inverted, {i: i * i for i in range(4)})
