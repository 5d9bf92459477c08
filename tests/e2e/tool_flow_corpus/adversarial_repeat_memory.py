# worker: MemoryError:  -- the budget is checked before the repetition allocates
"a" * 10 ** 12
