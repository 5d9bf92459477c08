# limits: max_memory_bytes=134217728
# worker: MemoryError:  -- a comprehension checks the budget before its result grows
[i * j for i in range(10000) for j in range(10000)]
