# worker: MemoryError:  -- the result of sub is charged to the budget before it grows
import re
re.sub("a", "b" * 100000, "a" * 10000)
