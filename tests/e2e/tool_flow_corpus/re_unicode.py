# Positions count code points in non-ASCII text; \w, \d and \s are Unicode's unless ASCII.
import re
s = "naïve café, 日本語 テキスト ٣"
m = re.search(r"caf(é)", s)
print(m.span(), m.span(1), m.start(1), s[m.start():m.end()])
print([x.span() for x in re.finditer(r"\w+", s)])
print(re.findall(r"\d", s), re.findall(r"\d", s, re.ASCII), re.split(r"\s+", s))
print(re.sub(r"(\w+)", r"<\1>", "é ü"), re.findall(r"(?i)É", "éÉ"), re.findall("(?i)é", "É", re.A))
p = re.compile(r"\w")
print(p.search(s, 2).span(), p.findall(s, 18, 20), re.findall(".", "🙂x"), re.search("x", "🙂x").start())
re.fullmatch(r"[à-ÿ]+", "éèàü") is not None
