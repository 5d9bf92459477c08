#!/usr/bin/env python3
"""The liveness watchdog's cost: CPU time of its thread per tick, and the idle CPU of a whole
daemon with it. Real daemons (`new --no-attach`, the scripted provider in the user layer).

    bench/liveness_watchdog_bench.py build/tests/e2e/ostrawind-e2e build/ostrawind [SECONDS]

The per-tick cost comes from the test build ticking every 2 ms (OW_E2E_LIVENESS_TICK_MS), so that
the thread's own user and system time in /proc/<pid>/task/<tid>/stat (clock ticks of 10 ms; this
kernel leaves schedstat at 0) adds up over many thousand ticks, divided by the tick records
written meanwhile. The idle figure is the product binary at its
built-in 10 s tick, its user and system time from /proc/<pid>/stat over the window, as
bench/cache_warming_idle_bench.py measures it.
"""
import glob
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, scripted_config  # noqa: E402


def cpu_seconds(stat_path):
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")   # utime, stime


def thread_seconds(pid, name):
    # The kernel keeps 15 bytes of a thread name: the watchdog and its notifier are both
    # "ostrawind-liven", and both count (the notifier is idle without notices).
    found, total = False, 0.0
    for task in glob.glob("/proc/%d/task/*" % pid):
        with open(os.path.join(task, "comm")) as f:
            if f.read().strip() == name:
                found = True
                total += cpu_seconds(os.path.join(task, "stat"))
    if not found:
        raise SystemExit("no thread %r in %d" % (name, pid))
    return total


def trail_of(daemon):
    found = glob.glob(os.path.join(daemon.root, "**", "*-%d.liveness.jsonl" % daemon.pid), recursive=True)
    if not found:
        raise SystemExit("no liveness trail for %d" % daemon.pid)
    return found[0]


def ticks(path):
    with open(path) as f:
        return sum(1 for line in f if line.startswith('{"type":"tick"'))


def main():
    test_binary, product = sys.argv[1], sys.argv[2]
    window = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
    config = scripted_config()

    os.environ["OW_E2E_LIVENESS_TICK_MS"] = "2"
    fast = Daemon(test_binary, "{}\n", user_config=config)
    del os.environ["OW_E2E_LIVENESS_TICK_MS"]
    time.sleep(2)
    trail = trail_of(fast)
    t0, n0 = thread_seconds(fast.pid, "ostrawind-liven"), ticks(trail)
    time.sleep(min(window, 20.0))
    t1, n1 = thread_seconds(fast.pid, "ostrawind-liven"), ticks(trail)
    print("watchdog threads: %.1f us of CPU per tick (%d ticks at 2 ms)" % ((t1 - t0) * 1e6 / (n1 - n0), n1 - n0))
    fast.stop()

    idle = Daemon(product, "{}\n", user_config=config)
    time.sleep(2)   # start-up work settles
    c0, w0 = cpu_seconds("/proc/%d/stat" % idle.pid), thread_seconds(idle.pid, "ostrawind-liven")
    time.sleep(window)
    c1, w1 = cpu_seconds("/proc/%d/stat" % idle.pid), thread_seconds(idle.pid, "ostrawind-liven")
    used = c1 - c0
    print("idle daemon over %.0f s: %.3f s of CPU (%.3f%% of one core), of it the watchdog threads %.3f s"
          % (window, used, 100.0 * used / window, w1 - w0))
    idle.stop()


if __name__ == "__main__":
    main()
