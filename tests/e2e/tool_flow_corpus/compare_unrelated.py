# Ordering unrelated types names both.
print(sorted([3, 1, 2]))
[1] < 'a'
