"""GET /lsp/status on a real daemon over a 10,000-file project whose user configuration adds 30
custom language servers to the built-in catalog (each with its own root marker, half of them
placed in the project). Prints the request's p50 and p99.

Usage: python3 bench/lsp_status_route_bench.py build/ostrawind [requests]
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct, scripted_config  # noqa: E402

SERVERS = 30
FILES = 10000


def user_config():
    servers = "".join("      bench%02d: {command: bench-ls-%02d, file_types: [b%02d], root_markers: [bench%02d.marker]}\n"
                      % (i, i, i, i) for i in range(SERVERS))
    return scripted_config() + "daemon:\n  cache_warming: never\n  lsp:\n    servers:\n" + servers


def project_files():
    files = {"../xdg/config/ostrawind/config.yaml": user_config(), "compile_commands.json": "[]\n"}
    for i in range(FILES):
        files["src/d%03d/f%05d.c" % (i // 100, i)] = "int f%d;\n" % i
    for i in range(0, SERVERS, 2):
        files["src/d%03d/bench%02d.marker" % (i, i)] = ""
    return files


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    daemon = Daemon(binary, "{}\n", files=project_files(), prefix="ow-lsp-status-bench-")
    try:
        status, body = daemon.request("GET", "/lsp/status")
        if status != 200:
            raise SystemExit("GET /lsp/status answered %d: %r" % (status, body))
        times = []
        for _ in range(runs):
            started = time.perf_counter()
            status, _ = daemon.request("GET", "/lsp/status")
            times.append(time.perf_counter() - started)
            if status != 200:
                raise SystemExit("GET /lsp/status answered %d" % status)
        print("GET /lsp/status over %d files, %d custom servers, %d requests: p50 %.2f ms, p99 %.2f ms"
              % (FILES, SERVERS, runs, pct(times, 0.5) * 1e3, pct(times, 0.99) * 1e3))
    finally:
        daemon.stop()


if __name__ == "__main__":
    main()
