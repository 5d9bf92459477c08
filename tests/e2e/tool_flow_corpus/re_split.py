# split: on matches, with the groups kept, maxsplit, and empty matches.
import re
print(re.split(r",\s*", "a, b,c,  d"))
print(re.split(r"(,)\s*", "a, b,c"))
print(re.split(r"(a)|(b)", "xaybz"))
print(re.split(r"\s", "a b c d", 2), re.split(r"\s", "a b c", maxsplit=1))
print(re.split(r"x*", "axbc"))
print(re.split(r"\b", "ab cd"))
print(re.split("z", "abc"), re.split("a", ""), re.split(r"\s", "a b", -1))
re.compile(r"\W+").split("Words, words, words.")
