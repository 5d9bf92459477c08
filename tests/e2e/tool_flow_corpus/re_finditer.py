# finditer gives match objects in order, with the same empty-match rule as findall.
import re
for m in re.finditer(r"(\w+)@(\w+)", "a@b, c@d; e@"):
    print(m.span(), m.groups())
print([m.span() for m in re.finditer(r"a*", "baaac")])
it = re.finditer("o", "foo")
print(next(it).start(), next(it).start())
print([m.group() for m in re.compile(".").finditer("abcde", 1, 3)])
len(list(re.finditer(r"\d", "1a2b3")))
