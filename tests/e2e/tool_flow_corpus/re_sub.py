# sub and subn: templates with group references and escapes, a function, count, empty matches.
import re
print(re.sub(r"(\w+)@(\w+)", r"\2 at \1", "joe@home and ann@work"))
print(re.sub(r"(?P<first>\w)(\w*)", r"\g<first>.\g<2>|\g<0>", "hello world"))
print(re.sub(r"-", r"\n\t\\", "a-b"))
print(repr(re.sub(r"x", r"\-\.", "axb")))
print(re.sub(r"x*", "-", "abxd"))
print(re.sub(r"\d", lambda m: str(int(m.group()) * 2), "a1b2c3"))
print(re.sub("a", "b", "aaaa", 2), re.sub("a", "b", "aaaa", count=1), re.sub("a", "b", "aaaa", -1))
print(re.subn(r"\s+", " ", "a  b \t c"), re.subn("z", "y", "abc"))
print(re.sub(r"(a)|b", r"[\1]", "ab"))
print(re.compile(r"(\d+)").sub(r"<\1>", "1 22 333", 2), re.compile("o").subn("0", "foo"))
print(re.sub("A", "b", "aAa", flags=re.I), re.sub(r"\101", r"\0101", "A"))
def shout(m):
    return m.group(1).upper()
re.sub(r"\b(\w)", shout, "tool flow script")
