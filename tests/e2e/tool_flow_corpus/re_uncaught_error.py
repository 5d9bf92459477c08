# An uncaught pattern error ends the script with CPython's text.
# worker: re.PatternError: missing ), unterminated subpattern at position 5 -- python3 3.11 names the class re.error; the subset's class is re.PatternError (as in 3.13), of which re.error is an alias
import re
re.compile("ab[(](")
