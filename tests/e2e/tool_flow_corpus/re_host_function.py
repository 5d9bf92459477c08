# A host function as sub's replacement is called with each match object, and what it answers replaces the match.
import re
print(re.sub(r"\d", echo, "a1b2"))
re.sub(r"(?P<n>\w)", lambda m: echo(m.group("n"), span=m.span()), "xy")
