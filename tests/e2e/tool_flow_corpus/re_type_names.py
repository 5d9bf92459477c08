# Patterns, match objects and finditer's iterator have CPython's class names.
import re
m = re.match("a", "a")
print(type(m).__name__, type(re.compile("a")).__name__, type(re.finditer("a", "a")).__name__)
print(type(m) is type(re.search("b", "b")), isinstance(m, type(m)), isinstance(re.compile("x"), type(m)))
