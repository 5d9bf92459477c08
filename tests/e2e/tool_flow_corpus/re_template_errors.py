# Replacement templates CPython refuses, with its exception types and texts.
import re
for repl in [r"\3", r"\g<x>", r"\g<", r"\g<1", r"\g<a-b>", r"\q", "\\", r"\g<-1>", r"\400", r"\g<>", "a\n\\9"]:
    try:
        print(repr(repl), re.sub(r"(?P<a>a)(b)", repl, "ab"))
    except re.error as e:
        print(repr(repl), "error:", e)
    except IndexError as e:
        print(repr(repl), "IndexError:", e)
for call in [lambda: re.sub("a", 1, "a"), lambda: re.sub("a", lambda m: 1, "a"), lambda: re.search(1, "a"),
             lambda: re.compile("a").search(1), lambda: re.search("a"), lambda: re.compile(re.compile("a"), re.I),
             lambda: re.compile("a").search("a", pos="1"), lambda: re.findall("a", "a", bogus=1)]:
    try:
        print(call())
    except (TypeError, ValueError) as e:
        print(type(e).__name__, e)
