# A lambda with defaults, called positionally and by keyword, and as a sort key.
add = lambda a, b=10: a + b
words = ['ccc', 'a', 'bb', 'dd']
print(add(1), add(1, 2), add(b=3, a=4), (lambda: 'none')())
print(sorted(words, key=lambda w: (len(w), w)), sorted(words, key=lambda w: w[-1], reverse=True))
add(0.5)
