# A match object: its groups by number and name, positions, expand, and its attributes.
import re
m = re.search(r"(?P<key>\w+)=(?P<value>\w*)(;)?", "x: color=red!")
print(m.group(), m.group(0), m.group(1), m.group("value"), m.group(1, "key", 3))
print(m.groups(), m.groups("-"), m.groupdict(), m.groupdict(0))
print(m.start(), m.end(), m.span(), m.start(2), m.end("key"), m.span(3), m.start(3))
print(m[0], m[1], m["value"], m.lastindex, m.lastgroup, m.pos, m.endpos, m.string)
print(m.expand(r"\2 is \g<key>, \g<0>!\n"), m.re.pattern, m.re.groups, m.re.groupindex)
print(repr(m), bool(m))
n = re.match(r"((a)(b))c", "abc")
print(n.lastindex, n.lastgroup, re.match(r"(a)()", "a").lastindex, re.match("a", "a").lastindex)
for bad in [4, "nope", -1]:
    try:
        m.group(bad)
    except IndexError as e:
        print("IndexError", e)
try:
    m.start(9)
except IndexError as e:
    print("IndexError", e)
[m.span("value"), re.match(r"(x)?y", "y").groups(), re.match(r"(x)?y", "y").span(1)]
