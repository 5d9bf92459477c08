# Generator expressions consumed eagerly by the built-ins that take an iterable.
nums = [3, 1, 4, 1, 5, 9, 2, 6]
print(sum(n for n in nums if n > 2), max(n * 2 for n in nums), any(n > 8 for n in nums), all(n > 0 for n in nums))
print(sorted((n for n in nums), reverse=True), list(x + 1 for x in range(3)), ','.join(str(n) for n in nums))
