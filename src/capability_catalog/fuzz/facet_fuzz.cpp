// Runs the facet parser on arbitrary bytes: it must answer with a facet or an error, never
// crash, hang or return an error without text. The project's compilers offer no libFuzzer that
// builds this code (clang 14 cannot compile libstdc++ 12's std::expected), so the driver below
// mutates a seed corpus itself: each input is a seed with bytes flipped, removed, repeated or
// replaced by pieces of facet syntax.
//
//   ow_capability_catalog_fuzz [-runs=N] [-seed=S] FILE_OR_DIR...
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "capability_catalog/facet.hpp"

namespace {

namespace fs = std::filesystem;

void check_one(std::string_view text) {
  auto parsed = ow::capability_catalog::parse_facet(text, "fuzz.md");
  if (parsed) {
    if (parsed->effective_tools != parsed->tools || parsed->skills_access_closed) std::abort();
  } else if (parsed.error().display().empty()) {
    std::abort();
  }
}

constexpr std::string_view kPieces[] = {
    "---\n", "---\r\n", "\r\n", "\n", "---", "ostrawind:\n", "  tools: [", "tag!ALL", "tag!", "mcp__", "plugin__",
    "]\n", "{", "}", ": ", "- ", "\"#a1b2c3\"", "color: ", "facet_transitions:\n", "  x: {allowed: true}\n",
    "name: x\n", "&a ", "*a", "!!str ", "? ", "'", "\"", "\t", "\xef\xbb\xbf", "\xff",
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
  std::ifstream in(path, std::ios::binary);
  seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t runs = 100000;
  std::uint64_t seed = 1;
  std::vector<std::string> seeds = {"", "---\nname: x\n---\n"};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("-runs=")) {
      runs = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (arg.starts_with("-seed=")) {
      seed = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (fs::is_directory(arg)) {
      for (const auto& entry : fs::recursive_directory_iterator(arg))
        if (entry.is_regular_file()) add_seed(entry.path(), seeds);
    } else {
      add_seed(arg, seeds);
    }
  }
  for (const std::string& text : seeds) check_one(text);
  std::mt19937_64 rng(seed);
  for (std::uint64_t run = 0; run < runs; ++run) check_one(mutate(seeds[rng() % seeds.size()], rng));
  std::cout << "parsed " << seeds.size() << " seeds and " << runs << " mutations\n";
  return 0;
}
