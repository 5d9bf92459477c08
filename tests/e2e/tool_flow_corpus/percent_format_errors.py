# The errors of % formatting, caught and printed.
cases = [("%d", "x"), ("%x", 1.5), ("%s %s", ("a",)), ("%s", ("a", "b")), ("%q", 1), ("%", 1), ("%(a)s", 1),
         ("%(a)s", {"b": 1}), ("%c", "ab"), ("%f", "x"), ("abc", 5), ("%*d", ("x", 1))]
for fmt, args in cases:
    try:
        print(fmt % args)
    except (TypeError, ValueError, KeyError) as e:
        print(type(e).__name__, e)
