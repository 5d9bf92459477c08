#!/usr/bin/env python3
"""The tool-flow language against /usr/bin/python3 on the same machine: a CPU-bound script
(loops, dict counting, string building, comprehensions), the parse of a 256 KiB script, and the
bytes per element of a million-int list.

Usage: bench/tool_flow_language_bench.py OSTRAWIND [RUNS]

Each figure runs the script through the real worker (`OSTRAWIND_TOOL_FLOW_WORKER=1 OSTRAWIND`,
driven by tests/e2e/tool_flow_worker_client.py) and through python3. A worker run's time is
its wall time less that of an empty script (the worker's spawn and setup), the best of RUNS;
python3's is the same script's `exec` time in-process, best of RUNS. Memory is, for the worker,
the smallest budget (max_memory_bytes) under which the list is built, less the empty script's;
for python3, what tracemalloc sees the list take; both per item.
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import tool_flow_oracle  # noqa: E402

CPU = """
counts = {}
words = []
for i in range(60000):
    key = "k" + str(i % 97)
    counts[key] = counts.get(key, 0) + 1
    if i % 3 == 0:
        words.append(key)
text = ",".join(words)
squares = [n * n for n in range(50000) if n % 2]
table = {n: str(n) for n in range(20000)}
total = 0
for n in squares:
    total += n % 7
parts = []
for w in text.split(",")[:20000]:
    parts.append(w.upper())
(len(counts), len(text), total, len("".join(parts)), len(table))
"""

# 256 KiB of definitions and assignments that run in no time: the parse dominates.
LINE = "def f{0}(a, b=2, *c, **d):\n    return [a + b for _ in c if d] or {{'k': a, 'v': (b, {0})}}\n"
PARSE = "".join(LINE.format(i) for i in range(2200))
while len(PARSE) < 256 * 1024:
    PARSE += "x = 1\n"
PARSE = PARSE[: 256 * 1024 - PARSE[: 256 * 1024][::-1].index("\n")] + "None\n"

LIST = "items = list(range(1000000))\nNone\n"


def worker_time(binary, code, runs):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        outcome = tool_flow_oracle.run_worker(binary, code)
        elapsed = time.perf_counter() - start
        if outcome["error"]:
            sys.exit("the worker raised %s on the benchmark script" % outcome["error"])
        best = elapsed if best is None else min(best, elapsed)
    return best


def python_time(code, runs):
    compiled = compile(code, "bench.py", "exec")
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        exec(compiled, {})
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def smallest_budget(binary, code):
    """The smallest max_memory_bytes under which `code` runs without MemoryError, to 1 KiB."""
    low, high = 0, 1 << 31
    while high - low > 1024:
        mid = (low + high) // 2
        outcome = tool_flow_oracle.run_worker(binary, "# limits: max_memory_bytes=%d\n%s" % (mid, code))
        # Below the worker's own start-up needs, the allocator's hard stop ends it instead.
        if outcome["error"] and outcome["error"][0] in ("MemoryError", "<worker>"):
            low = mid
        elif outcome["error"]:
            sys.exit("the worker raised %s on the memory script" % outcome["error"])
        else:
            high = mid
    return high


def python_list_bytes(n):
    import tracemalloc
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    items = list(range(n))
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    del items
    return (after - before) / n


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    empty = worker_time(binary, "None\n", runs)
    cpu = worker_time(binary, CPU, runs) - empty
    cpu_py = python_time(CPU, runs)
    parse = worker_time(binary, PARSE, runs) - empty
    parse_py = python_time(PARSE, runs)
    print("cpu-bound script: worker %.1f ms, python3 %.1f ms, ratio %.2f" % (cpu * 1e3, cpu_py * 1e3, cpu / cpu_py))
    print("256 KiB script: worker %.1f ms (parse and run), python3 %.1f ms (compile excluded: run only)"
          % (parse * 1e3, parse_py * 1e3))
    start = time.perf_counter()
    compile(PARSE, "bench.py", "exec")
    print("256 KiB script: python3 compile %.1f ms" % ((time.perf_counter() - start) * 1e3))

    n = 1000000
    worker_bytes = (smallest_budget(binary, LIST) - smallest_budget(binary, "None\n")) / n
    print("million-int list: worker %.1f bytes per item (budget needed), python3 %.1f (tracemalloc)"
          % (worker_bytes, python_list_bytes(n)))


if __name__ == "__main__":
    main()
