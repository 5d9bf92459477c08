// The render loop on a pty (the test-only loop program): keystroke-to-screen latency, the
// bytes of a one-keystroke frame, and idle CPU over 60 s with and without the 16 ms ticker.
// Build in a Release tree (see docs/HACKING.md) and run with the program's path:
//   tui_render_loop_bench /tmp/rel/tests/e2e/ow_tui_loop_demo [idle seconds]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../tests/e2e/pty.hpp"

namespace {

constexpr std::string_view kFrameClose = "\x1b[?25h\x1b[?2026l";

std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = haystack.find(needle); pos != std::string_view::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

ow::e2e::PtyOptions options(const std::string& program, const char* mode) {
  ow::e2e::PtyOptions o;
  o.argv = {program, mode};
  o.columns = 200;
  o.rows = 10;
  return o;
}

double cpu_seconds_of_children() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double idle_cpu(const std::string& program, const char* mode, int seconds) {
  const double before = cpu_seconds_of_children();
  {
    ow::e2e::PtyProcess pty(options(program, mode));
    pty.read_until_contains(kFrameClose);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      pty.read_until([](const std::string&) { return false; }, std::chrono::milliseconds(200));
    }
    pty.send("q");
    pty.wait(std::chrono::seconds(10));
  }
  return cpu_seconds_of_children() - before;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LOOP_PROGRAM [idle seconds]\n", argv[0]);
    return 2;
  }
  const std::string program = argv[1];
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 60;

  std::vector<double> latencies_ms;
  std::size_t frame_bytes = 0;
  {
    ow::e2e::PtyProcess pty(options(program, "run"));
    pty.read_until_contains(kFrameClose);
    for (int i = 0; i < 150; ++i) {
      const std::size_t frames = count(pty.recording(), kFrameClose);
      const std::size_t start = pty.recording().size();
      const auto sent = std::chrono::steady_clock::now();
      pty.send(std::string(1, "abcdefghijklmnoprstuvwyz"[i % 24]));  // no quit, no crash key
      pty.read_until([&](const std::string& r) { return count(r, kFrameClose) > frames; });
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
      frame_bytes = pty.recording().size() - start;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pty.send("q");
    pty.wait();
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const auto pct = [&](double p) { return latencies_ms[static_cast<std::size_t>(p * (latencies_ms.size() - 1))]; };
  std::printf("keystroke-to-screen: p50 %.3f ms, p99 %.3f ms (%zu keys; goal p99 < 16 ms)\n", pct(0.5), pct(0.99),
              latencies_ms.size());
  std::printf("one-keystroke frame: %zu bytes (goal <= 100)\n", frame_bytes);
  const double ticking = idle_cpu(program, "ticks", idle_seconds);
  const double quiet = idle_cpu(program, "run", idle_seconds);
  std::printf("idle CPU over %d s: %.3f s with the 16 ms ticker (%.2f%%), %.3f s without (%.2f%%)\n", idle_seconds,
              ticking, 100.0 * ticking / idle_seconds, quiet, 100.0 * quiet / idle_seconds);
  return 0;
}
