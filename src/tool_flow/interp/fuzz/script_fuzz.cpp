// Runs the interpreter on arbitrary scripts: each must end with a value or a raised exception
// that has a type, never crash, hang past its time limit or take memory past its budget. The
// project's compilers offer no libFuzzer that builds this code (clang 14 cannot compile
// libstdc++ 12's std::expected), so the driver below mutates a seed corpus itself: each input
// is a seed with bytes flipped, removed, repeated or replaced by pieces of the language.
//
//   ow_tool_flow_interp_fuzz [-runs=N] [-seed=S] FILE_OR_DIR...
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tool_flow/interp/interpreter.hpp"
#include "tool_flow/interp/tracker.hpp"

namespace {

namespace fs = std::filesystem;
namespace in = ow::tool_flow::interp;

// No host: every host function, name and operating-system operation is declined, as the worker
// declines what its host does not offer.
class NoHost final : public in::Host {
 public:
  in::Result<in::Value> call(in::HostCall) override { return in::Value(); }
  in::Result<std::optional<in::Value>> lookup(std::string_view) override { return std::optional<in::Value>(); }
  in::Result<std::optional<in::Value>> system(in::SystemCall) override { return std::optional<in::Value>(); }
};

// The budget is checked against what glibc's allocator has handed out, as the worker checks it
// against its counting allocator.
std::uint64_t heap_in_use() { return mallinfo2().uordblks; }

std::uint64_t g_baseline = 0;

void check_one(const std::string& code) {
  in::TrackerLimits limits;
  limits.max_duration = std::chrono::milliseconds(200);
  limits.max_memory_bytes = g_baseline + (256u << 20);
  limits.max_recursion_depth = 200;
  in::ResourceTracker tracker(limits, &heap_in_use);
  NoHost host;
  in::PrintCollector out(1 << 20);
  in::Interpreter interpreter("fuzz.py", tracker, host, out);
  auto outcome = interpreter.run(code, {});
  if (outcome) {
    (void)in::repr(*outcome);
  } else if (outcome.error().kind == in::UnwindKind::exception) {
    if (!outcome.error().exception.is(in::Kind::exception)) std::abort();
    if (in::describe_exception(outcome.error().exception).type_name.empty()) std::abort();
  }
}

constexpr std::string_view kPieces[] = {
    "\n", "    ", "(", ")", "[", "]", "{", "}", ":", ",", "=", "*", "**", ".", "'", "\"", "\"\"\"", "f\"{",
    "b'", "\\x", "\\u00e9", "lambda x: ", "for i in range(3):\n    ", "while True:\n    break\n", "if x:\n",
    "def f(*a, **k):\n    return a\n", "try:\n    pass\nexcept Exception as e:\n    pass\n", "[x for x in ",
    "{x for x in ", "iter(", "next(", "set(", "frozenset(", "bytes(", ".keys()", ".items()", "[::-1]", "[1:2] = ",
    " | ", " & ", " ^ ", " << 100", " >> 1", "2**100", "-1", "1e308", "None", "True", "del ", "nonlocal ",
    "global ", "import json\n", "import math\n", "\"%s\" % ", ".format(", ":>10}", "\t", "\xef\xbb\xbf", "\xff",
    "import re\n", "re.sub(r\"(a+)+\", \"\\\\1\", ", "re.findall(\"", "(?P<", "(?P=", "\\g<", "(?<=", "(?(1)",
    "{,3}", "[^]", "(?x)", "re.split(\"", ".span(", ".group(",
};

std::string mutate(std::string text, std::mt19937_64& rng) {
  const int steps = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < steps; ++i) {
    const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (at < text.size()) text[at] = static_cast<char>(rng());
        break;
      case 1:
        if (at < text.size()) text.erase(at, 1 + rng() % 16);
        break;
      case 2: text.insert(at, kPieces[rng() % std::size(kPieces)]); break;
      case 3:
        if (at < text.size()) text.insert(at, text.substr(at, 1 + rng() % 32));
        break;
      default: text.insert(at, 1, static_cast<char>(rng())); break;
    }
  }
  return text;
}

void add_seed(const fs::path& path, std::vector<std::string>& seeds) {
  std::ifstream file(path, std::ios::binary);
  seeds.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t runs = 100000;
  std::uint64_t seed = 1;
  std::vector<std::string> seeds = {"", "x = [1, {2: (3,)}]\nx\n"};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("-runs=")) {
      runs = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (arg.starts_with("-seed=")) {
      seed = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (fs::is_directory(arg)) {
      for (const auto& entry : fs::recursive_directory_iterator(arg))
        if (entry.is_regular_file() && entry.path().extension() == ".py") add_seed(entry.path(), seeds);
    } else {
      add_seed(arg, seeds);
    }
  }
  g_baseline = heap_in_use();
  for (const std::string& text : seeds) check_one(text);
  std::mt19937_64 rng(seed);
  for (std::uint64_t run = 0; run < runs; ++run) check_one(mutate(seeds[rng() % seeds.size()], rng));
  std::cout << "ran " << seeds.size() << " seeds and " << runs << " mutations\n";
  return 0;
}
