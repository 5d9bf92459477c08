# limits: max_memory_bytes=134217728
# worker: MemoryError:  -- join checks the budget for its whole result before it builds it
part = "x" * 1000000
"-".join([part] * 200)
