#!/usr/bin/env bash
# Start-up of the front end beside /bin/true, in one run: 200 launches each of /bin/true,
# `ostrawind --version`, `--help`, `new --help`, a parse failure (`new --no-atach`),
# `print models` over 50 models and `completions zsh`, timed from the spawn to the reaped exit,
# with p50 and p95; then the dynamic loader's share from LD_DEBUG=statistics (its cycles, and
# milliseconds at the CPU clock /proc/cpuinfo reports).
# Goal: `--version` and `--help` under 10 ms p95 and within 3x of /bin/true's p95.
# With g++ at hand one more row, "same libraries": an empty main() linked against the shared
# libraries the executable loads, which is what start-up costs before any code of ours runs.
# Then the metadata printers, PRINT_RUNS=50 launches each with standard output on a pipe: from the
# spawn to the first byte read for `print commands`, `print slash-commands` and `print lsp-servers`
# (goal under 20 ms p95), and to the reaped exit for `print openapi` and `print fenrock-openapi`
# (goal under 50 ms p95; both documents are built on every call).
#
#   bench/cli_startup.sh [build-release/ostrawind]     # RUNS=200 by default
#
# Run it on a Release build (see docs/HACKING.md, Benchmarks). Every launch gets a private HOME
# and XDG tree and standard input from /dev/null, so no configuration or log is read or written.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$top/build-release/ostrawind}
runs=${RUNS:-200}
if [ ! -x "$binary" ]; then
  echo "no executable at $binary (build a Release tree first)" >&2
  exit 1
fi
exec python3 - "$binary" "$runs" <<'EOF'
import atexit, os, re, shutil, statistics, subprocess, sys, tempfile, time

binary, runs = sys.argv[1], int(sys.argv[2])
print_runs = int(os.environ.get("PRINT_RUNS", "50"))
home = tempfile.mkdtemp(prefix="ow-cli-startup-")
atexit.register(shutil.rmtree, home, True)
env = {"HOME": home, "XDG_CONFIG_HOME": home + "/config", "XDG_DATA_HOME": home + "/data",
       "XDG_CACHE_HOME": home + "/cache", "PATH": "/usr/bin:/bin"}
cases = [
    ("/bin/true", ["/bin/true"], 0),
    ("--version", [binary, "--version"], 0),
    ("--help", [binary, "--help"], 0),
    ("new --help", [binary, "new", "--help"], 0),
    ("parse failure", [binary, "new", "--no-atach"], 2),
]
# `print models` runs on every `--model` completion: a 50-model configuration of the scripted
# provider, read through --config-dir.
models_dir = os.path.join(home, "models50")
os.makedirs(models_dir)
with open(os.path.join(models_dir, "config.yaml"), "w") as f:
    f.write("providers:\n  scripted:\n    kind: {type: custom_open_ai_compatible}\n    protocol: test\n"
            "    url: \"http://127.0.0.1:9\"\n    auth: {type: no_auth}\n"
            "    test: {rules: [{matcher: {substring: x}, response: {text: y}}], default: error}\nmodels:\n")
    for i in range(50):
        f.write(f"  m{i:02}: {{provider: scripted, provider_name: m{i:02}, class: full, context_window: 100000}}\n")
    f.write("modelgroups: {'ostrawind:default_model_full': m00}\n")
cases.append(("print models 50", [binary, "--config-dir", models_dir, "print", "models"], 0))
cases.append(("completions zsh", [binary, "completions", "zsh"], 0))
quiet = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
         (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
         (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)]

def launch(argv, expected):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=quiet)
    _, status = os.waitpid(pid, 0)
    elapsed = (time.perf_counter_ns() - start) / 1e6
    code = os.waitstatus_to_exitcode(status)
    if code != expected:
        sys.exit(f"{' '.join(argv)} exited {code}, expected {expected}")
    return elapsed

def percentile(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, int(round(p / 100 * (len(sorted_values) - 1))))]

def loader_cycles(argv):
    out = subprocess.run(argv, env=dict(env, LD_DEBUG="statistics"), stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True).stderr
    m = re.search(r"total startup time in dynamic loader: (\d+) cycles", out)
    return int(m.group(1)) if m else None

mhz = None
with open("/proc/cpuinfo") as f:
    for line in f:
        if line.startswith("cpu MHz"):
            mhz = float(line.split(":")[1])
            break

# An empty program that loads the same shared libraries.
libraries = re.findall(r"=> (/\S+)", subprocess.run(["ldd", binary], capture_output=True, text=True).stdout)
empty = os.path.join(home, "empty")
with open(empty + ".cpp", "w") as f:
    f.write("int main() { return 0; }\n")
if subprocess.run(["g++", "-O2", empty + ".cpp", "-o", empty, "-Wl,--no-as-needed"] + libraries,
                  capture_output=True).returncode == 0:
    cases.insert(1, ("same libraries", [empty], 0))

for _, argv, expected in cases:  # warm the page cache
    for _ in range(5):
        launch(argv, expected)
times = {name: [] for name, _, _ in cases}
for _ in range(runs):  # interleaved, so load changes hit every case alike
    for name, argv, expected in cases:
        times[name].append(launch(argv, expected))

print(f"{runs} launches each, ms from spawn to exit; loader from LD_DEBUG=statistics (median of 20)")
print(f"{'case':<16}{'p50':>8}{'p95':>8}{'p95/true':>10}{'loader Mcycles':>16}{'loader ms':>11}")
true_p95 = percentile(sorted(times["/bin/true"]), 95)
results = {}
for name, argv, _ in cases:
    values = sorted(times[name])
    p50, p95 = percentile(values, 50), percentile(values, 95)
    cycles = [c for c in (loader_cycles(argv) for _ in range(20)) if c is not None]
    loader = statistics.median(cycles) if cycles else None
    loader_ms = f"{loader / (mhz * 1e3):.2f}" if loader and mhz else "-"
    loader_mc = f"{loader / 1e6:.2f}" if loader else "-"
    results[name] = p95
    print(f"{name:<16}{p50:>8.2f}{p95:>8.2f}{p95 / true_p95:>10.1f}{loader_mc:>16}{loader_ms:>11}")
for name in ("--version", "--help"):
    ok = results[name] < 10 and results[name] <= 3 * true_p95
    print(f"goal {name}: p95 {results[name]:.2f} ms (< 10 ms and <= 3x /bin/true's {true_p95:.2f} ms): "
          f"{'met' if ok else 'missed'}")
# The metadata printers: their documents are built and rendered before the first write, so the
# first byte on the pipe is when the document is ready; the exit comes after the whole of it.
def first_byte_and_exit(argv):
    read_end, write_end = os.pipe()
    actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
               (os.POSIX_SPAWN_DUP2, write_end, 1),
               (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)]
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    os.close(write_end)
    first = os.read(read_end, 1)
    first_ms = (time.perf_counter_ns() - start) / 1e6
    while os.read(read_end, 1 << 16):
        pass
    _, status = os.waitpid(pid, 0)
    exit_ms = (time.perf_counter_ns() - start) / 1e6
    os.close(read_end)
    if not first or os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} printed nothing or failed")
    return first_ms, exit_ms

printers = [("print commands", "first byte", 20), ("print slash-commands", "first byte", 20),
            ("print lsp-servers", "first byte", 20), ("print openapi", "exit", 50),
            ("print fenrock-openapi", "exit", 50)]
for name, _, _ in printers:
    first_byte_and_exit([binary] + name.split())
measured = {name: [] for name, _, _ in printers}
for _ in range(print_runs):
    for name, until, _ in printers:
        first_ms, exit_ms = first_byte_and_exit([binary] + name.split())
        measured[name].append(first_ms if until == "first byte" else exit_ms)
version = sorted(times["--version"])
print()
print(f"{print_runs} launches each, ms from spawn to the first standard-output byte or to exit")
print(f"{'case':<24}{'until':>12}{'p50':>8}{'p95':>8}{'goal p95':>10}")
print(f"{'--version':<24}{'exit':>12}{percentile(version, 50):>8.2f}{percentile(version, 95):>8.2f}")
for name, until, goal in printers:
    values = sorted(measured[name])
    p95 = percentile(values, 95)
    print(f"{name:<24}{until:>12}{percentile(values, 50):>8.2f}{p95:>8.2f}{'< ' + str(goal):>10}"
          f"  {'met' if p95 < goal else 'missed'}")
EOF
