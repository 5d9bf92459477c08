# findall: whole matches without groups, the group with one, tuples with more; empty matches.
import re
print(re.findall(r"\d+", "a1 b22 c333"))
print(re.findall(r"(\w)=(\d)", "a=1, b=2, c=x"))
print(re.findall(r"(\w)=\d", "a=1, b=2"))
print(re.findall(r"(a)|(b)", "abc"))
print(re.findall(r"x*", "abxd"))
print(re.findall(r"\b", "ab cd"))
print(re.findall("", "abc"))
print(re.compile(r"\w").findall("abcdef", 2, 4))
print(re.findall(r"^\w+", "one\ntwo\nthree", re.M))
re.findall(r"(?:ab)+", "ababxab")
