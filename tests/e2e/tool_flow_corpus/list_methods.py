# list methods, including a stable sort with key and reverse.
l = [5, 3, 8, 1]
l.append(9)
l.extend([2, 2])
l.insert(1, 7)
print(l, l.pop(), l.pop(0), l.index(8), l.count(2))
l.remove(8)
pairs = [(1, 'b'), (0, 'a'), (1, 'a'), (0, 'b')]
print(sorted(pairs, key=lambda p: p[0]), sorted(pairs, key=lambda p: p[0], reverse=True))
l.sort()
c = l.copy()
l.reverse()
l.clear()
print(l, c)
