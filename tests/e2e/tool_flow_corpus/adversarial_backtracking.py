# limits: max_duration_micros=1000000
# worker: TimeoutError: tool flow script exceeded its time limit of 1 s -- a catastrophic backtracking match runs until the script's time limit (CPython would run for hours)
import re
re.match("(a+)+$", "a" * 40 + "b")
