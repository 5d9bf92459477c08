#include "tui_text/wrap/optimal_fit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace ow::tui_text {
namespace {

struct Case {
  std::vector<FitFragment> fragments;
  std::size_t first_target;
  std::size_t continuation_target;
};

// The cost model written out with a single 64-bit figure: one column of overflow weighs more
// than any layout of these fragments that stays within its targets.
std::uint64_t oracle_row(const Case& c, std::size_t i, std::size_t j) {
  const std::size_t n = c.fragments.size();
  const std::uint64_t big_target = std::max(c.first_target, c.continuation_target);
  const std::uint64_t per_column = n * (1025 + big_target * big_target) + 1;
  std::uint64_t width = 0;
  for (std::size_t k = i; k < j; ++k) width += c.fragments[k].width + (k + 1 < j ? c.fragments[k].whitespace : 0);
  std::uint64_t target = i == 0 ? c.first_target : c.continuation_target;
  if (i == 0 && j > 1 && width > target) target = std::min(c.first_target, c.continuation_target);
  if (width > target) return 1000 + per_column * (width - target);
  if (j < n) return 1000 + (target - width) * (target - width);
  if (j - i == 1 && 4 * width < target) return 1025;
  return 1000;
}

std::uint64_t oracle_total(const Case& c, const std::vector<std::size_t>& ends) {
  std::uint64_t total = 0;
  std::size_t from = 0;
  for (const std::size_t end : ends) total += oracle_row(c, from, end), from = end;
  return total;
}

// The plain quadratic programme; on ties each row starts at the earliest fragment.
std::vector<std::size_t> oracle_fit(const Case& c) {
  const std::size_t n = c.fragments.size();
  std::vector<std::uint64_t> best(n + 1, UINT64_MAX);
  std::vector<std::size_t> from(n + 1, 0);
  best[0] = 0;
  for (std::size_t j = 1; j <= n; ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      const std::uint64_t v = best[i] + oracle_row(c, i, j);
      if (v < best[j]) best[j] = v, from[j] = i;
    }
  }
  std::vector<std::size_t> ends;
  for (std::size_t j = n; j > 0; j = from[j]) ends.insert(ends.begin(), j);
  return ends;
}

TEST(OptimalFit, MatchesQuadraticProgrammeOnRandomFragments) {
  std::mt19937 rng(20240611);
  for (int trial = 0; trial < 20000; ++trial) {
    Case c;
    // Now and then a long run, so the search recurses deeply.
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, trial % 400 == 0 ? 200 : 40)(rng);
    // Narrow ranges make ties common, so the tie rule is checked too.
    const std::size_t max_width = trial % 2 == 0 ? 4 : 14;
    for (std::size_t k = 0; k < n; ++k) {
      c.fragments.push_back({std::uniform_int_distribution<std::size_t>(0, max_width)(rng),
                             std::uniform_int_distribution<std::size_t>(0, 2)(rng)});
    }
    c.first_target = std::uniform_int_distribution<std::size_t>(1, 30)(rng);
    c.continuation_target = trial % 3 == 0 ? c.first_target : std::uniform_int_distribution<std::size_t>(1, 30)(rng);

    const std::vector<std::size_t> got = optimal_fit(c.fragments, c.first_target, c.continuation_target);
    const std::vector<std::size_t> want = oracle_fit(c);
    ASSERT_EQ(oracle_total(c, got), oracle_total(c, want)) << "trial " << trial;
    ASSERT_EQ(got, want) << "trial " << trial;
  }
}

TEST(OptimalFit, Rows) {
  struct Row {
    const char* name;
    std::vector<FitFragment> fragments;
    std::size_t first_target;
    std::size_t continuation_target;
    std::vector<std::size_t> ends;
  };
  const Row rows[] = {
      {"no fragments", {}, 10, 10, {}},
      {"one fragment wider than the target", {{15, 0}}, 10, 10, {1}},
      // A row one column too wide would cost less than a 97-column gap under a per-column
      // price of 2500; overflow must lose to any layout that fits.
      {"a fitting layout beats one column of overflow", {{3, 1}, {97, 0}}, 100, 100, {1, 2}},
      // Both layouts cost 2025: the short last word pays 25, the first row's gap 25.
      {"ties give the last row the most fragments", {{5, 1}, {4, 1}, {1, 0}}, 10, 10, {1, 3}},
      {"the first row has its own target", {{2, 1}, {2, 1}, {2, 0}}, 5, 2, {2, 3}},
      {"targets of 0 count as 1", {{1, 0}, {1, 0}}, 0, 0, {1, 2}},
      // "- " and a piece one column wider than the continuation rows: on the first row it
      // would pass the width by as much as alone below, with a row fewer.
      {"a first row of several fragments does not overflow", {{1, 1}, {4, 0}, {3, 0}}, 5, 3, {1, 2, 3}},
      {"a first row of one fragment may", {{6, 0}, {3, 0}}, 5, 3, {1, 2}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(optimal_fit(row.fragments, row.first_target, row.continuation_target), row.ends) << row.name;
  }
}

}  // namespace
}  // namespace ow::tui_text
