# search finds the first match anywhere, match only at the start, fullmatch only the whole text.
import re
print(re.search(r"\d+", "abc 123 def 45"))
print(re.search(r"\d+", "no digits"))
print(re.match(r"\d+", "abc 123"))
print(re.match(r"[a-z]+", "abc 123"))
print(re.fullmatch(r"a|ab", "ab"))
print(re.fullmatch(r"\w+", "abc def"))
p = re.compile(r"o+")
print(p.search("foo boo", 3), p.search("foo boo", 0, 2), p.match("foo", 1), p.fullmatch("xoo", 1))
print(p.search("foo", 10), p.search("foo", -5), p.match("foo", 2, 1))
print(re.match(r"^a", "ba") is None, p.match("boo", 1).span())
[re.search("b$", "ab\n").span(), re.search(r"b\Z", "ab\n"), re.search(r"\Ab", "ab")]
