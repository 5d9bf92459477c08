# limits: max_duration_micros=1000000
# worker: TimeoutError: tool flow script exceeded its time limit of 1 s -- the duration limit
while True:
    pass
