# re.escape escapes the characters that are special in a pattern, and only those.
import re
print(re.escape("a.b*c?(d)[e]{f}^$|\\+-&~# \t\n"))
print(re.escape("plain_text-123 é"))
s = "1+1=2 (really?)"
print(re.search(re.escape(s), "is " + s + "!").span())
re.escape("")
