# Patterns CPython refuses: re.error with CPython's message and position (and line and column
# when the pattern has a newline); a few refusals are ValueError or OverflowError.
import re
bad = ["(", "a)", "*a", "a**", "a{2}{3}", "^*", "[a", "[]", "[^]", "\\q", "a\\", "(?P<1>a)", "(?P<a>x)(?P<a>y)",
       "(?P=b)", "(?P<a>(?P=a))", "\\2", "(a)\\2", "(?<=a+)b", "(?<=a|bc)d", "[z-a]", "[\\d-z]", "(?z)", "a(?i)",
       "x{3,1}", "(?<n>a)", "(?P", "(?Px)", "(?", "(?#abc", "\\x1", "\\u12", "\\U00110000", "\\777", "[\\777]",
       "(?i-i:a)", "(?-:a)", "(?i", "(?(1)a|b)", "(?(x)a)", "(?(0)a)", "(?(a-b)x)", "(a)(?(1)a|b|c)",
       "ab\ncd)", "a{99999999999}", "(?L)a", "[\\A]", "\\8", "(?a:\\w)(?u)", "(?P<a>a)(?P<b", "(?P=)",
       "(?P<>a)", "(?x) ( a", "(?ia)"]
for pattern in bad:
    try:
        re.compile(pattern)
        print(repr(pattern), "compiled")
    except re.error as e:
        print(repr(pattern), "error:", e)
    except (ValueError, OverflowError) as e:
        print(repr(pattern), type(e).__name__, e)
for flags in [re.A | re.U, re.L]:
    try:
        re.compile("a", flags)
    except ValueError as e:
        print("ValueError", e)
