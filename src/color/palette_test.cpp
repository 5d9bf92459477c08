#include "color/palette.hpp"

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_peers.hpp"
#include "color/facet_color.hpp"

namespace ow::color {
namespace {

TEST(QuantizeTo256, EdgeColours) {
  struct Row {
    std::uint8_t r, g, b, want;
  };
  const std::vector<Row> rows = {
      {0, 0, 0, 16},         // the cube's black, not the system black 0
      {255, 255, 255, 231},  // the cube's white, not grey 255
      {255, 0, 0, 196},
      {8, 8, 8, 232},        // the first grey
      {128, 128, 128, 244},
      {120, 200, 255, 81},
      {238, 238, 238, 255},  // the last grey
  };
  for (const Row& row : rows) {
    EXPECT_EQ(quantize_to_256(row.r, row.g, row.b), row.want) << int(row.r) << "," << int(row.g) << "," << int(row.b);
  }
}

// Every cube colour and every grey is its own nearest candidate.
TEST(QuantizeTo256, PaletteColoursMapToThemselves) {
  const std::uint8_t levels[] = {0, 95, 135, 175, 215, 255};
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 6; ++g)
      for (int b = 0; b < 6; ++b) EXPECT_EQ(quantize_to_256(levels[r], levels[g], levels[b]), 16 + 36 * r + 6 * g + b);
  for (int i = 0; i < 24; ++i) {
    const auto v = static_cast<std::uint8_t>(8 + 10 * i);
    EXPECT_EQ(quantize_to_256(v, v, v), 232 + i);
  }
}

TEST(QuantizeTo256, ConcurrentFirstUseAgrees) {
  std::vector<std::thread> threads;
  std::vector<int> got(8);
  for (int t = 0; t < 8; ++t) threads.emplace_back([&got, t] { got[t] = quantize_to_256(120, 200, 255); });
  for (auto& t : threads) t.join();
  for (int v : got) EXPECT_EQ(v, 81);
}

std::string run_oracle(const char* mode) {
  const std::string command =
      std::string("/usr/bin/python3 ") + OW_SOURCE_DIR + "/src/color/testdata/oklab_oracle.py " + mode + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  return pclose(pipe) == 0 ? output : std::string();
}

TEST(QuantizeTo256, AgreesWithPythonOnAGrid) {
  const std::string output = run_oracle("quantize");
  OW_SKIP_WITHOUT_PEER(!output.empty(), "/usr/bin/python3 3.11 or later (math.cbrt)");
  std::istringstream lines(output);
  int count = 0;
  for (int r, g, b, want; lines >> r >> g >> b >> want; ++count) {
    EXPECT_EQ(quantize_to_256(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)),
              want)
        << r << "," << g << "," << b;
  }
  EXPECT_EQ(count, 18 * 18 * 18);
}

// The oracle's seed list, in its order.
std::vector<std::string> accent_seeds() {
  std::vector<std::string> seeds = {"", "plan", "execute", "orchestrate", "review", "Ünïcödé", "名前", "a b", "\t"};
  for (int i = 0; i < 500; ++i) seeds.push_back("facet-" + std::to_string(i));
  return seeds;
}

TEST(GenerateAccent, AgreesWithPython) {
  const std::string output = run_oracle("accent");
  OW_SKIP_WITHOUT_PEER(!output.empty(), "/usr/bin/python3 3.11 or later (math.cbrt)");
  std::istringstream lines(output);
  for (const std::string& seed : accent_seeds()) {
    int lr, lg, lb, dr, dg, db;
    ASSERT_TRUE(lines >> lr >> lg >> lb >> dr >> dg >> db) << seed;
    const FacetColorPair pair = generate_accent(seed);
    const auto bytes = [](int r, int g, int b) {
      return FacetColor{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)};
    };
    EXPECT_EQ(pair.light, bytes(lr, lg, lb)) << seed;
    EXPECT_EQ(pair.dark, bytes(dr, dg, db)) << seed;
  }
  std::string rest;
  EXPECT_FALSE(lines >> rest) << "the oracle printed more seeds than the test knows";
}

}  // namespace
}  // namespace ow::color
