# The flags I, M, S, X and A, their inline forms, and what a pattern reports of them.
import re
print(re.findall("abc", "ABC abc", re.I), re.findall("(?i)abc", "AbC"))
print(re.findall(r"^\w", "ab\ncd\n", re.M), re.findall(r"\w$", "ab\ncd\n", re.MULTILINE))
print(re.findall("^", "a\n", re.M), re.findall("$", "a\nb\n", re.M))
print(re.search("a.b", "a\nb"), re.search("a.b", "a\nb", re.S).span(), re.search("(?s)a.b", "a\nb").span())
verbose = re.compile(r"""
    (\d+)   # the number
    \s*     # spaces
    ([a-z]+) # the unit [not a set]
    \ \#    # an escaped space and hash
""", re.X)
print(verbose.findall("12 kg # 3m #"))
print(re.findall(r"\w+", "héllo wörld"), re.findall(r"\w+", "héllo wörld", re.A), re.findall(r"(?a)\d", "1٣"))
print(re.findall(r"(?i:a)b", "AB Ab ab aB"), re.findall(r"a(?-i:b)", "AB Ab ab aB", re.I))
print(re.compile("a").flags, re.compile("a", re.I | re.M).flags, re.compile("a", re.A).flags, re.compile("(?x) a").flags)
print(re.compile("a", re.I), re.compile("a", re.I | re.S | re.X), re.compile(r"\d"), re.compile("a", re.A))
print(int(re.IGNORECASE), int(re.I | re.M), int(re.NOFLAG), re.S == re.DOTALL, int(re.VERBOSE), int(re.U), int(re.A))
re.findall("a # comment\n b", "ab a b", re.VERBOSE)
