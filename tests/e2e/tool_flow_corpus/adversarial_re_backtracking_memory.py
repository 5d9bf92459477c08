# worker: MemoryError:  -- PCRE2's backtracking memory comes out of the 64 MiB budget (CPython's own engine needs less and answers None)
import re
re.match("(?:(a)|b)*c", "ab" * 3000000)
