#include "lsp/diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ow::lsp {
namespace {

DiagnosticEntry at(std::uint32_t line, std::string message, std::optional<std::string> source = std::nullopt,
                   std::uint8_t severity = 0) {
  return DiagnosticEntry{std::move(message), std::move(source), line, 0, line, 5, severity};
}

std::vector<DiagnosticEntry> distinct(std::size_t n) {
  std::vector<DiagnosticEntry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(at(static_cast<std::uint32_t>(i), "m" + std::to_string(i)));
  return out;
}

TEST(NormalizeDiagnostics, Table) {
  struct Row {
    const char* name;
    std::vector<DiagnosticEntry> input;
    std::vector<DiagnosticEntry> expected;
    bool truncated;
  };
  const std::vector<Row> rows = {
      {"same range and message with and without source keep the one without",
       {at(1, "x", "clang"), at(1, "x")}, {at(1, "x")}, false},
      {"two sources keep the smaller", {at(1, "x", "b"), at(1, "x", "a")}, {at(1, "x", "a")}, false},
      {"same range and message, different severity keep the error",
       {at(1, "x", std::nullopt, 1), at(1, "x", std::nullopt, 0)}, {at(1, "x", std::nullopt, 0)}, false},
      {"errors first, then by line",
       {at(3, "w", std::nullopt, 1), at(9, "e"), at(2, "e")},
       {at(2, "e"), at(9, "e"), at(3, "w", std::nullopt, 1)}, false},
      {"different messages on one range both stay", {at(1, "b"), at(1, "a")}, {at(1, "a"), at(1, "b")}, false},
  };
  for (const Row& row : rows) {
    const auto [got, truncated] = normalize_diagnostics(row.input, 50);
    EXPECT_EQ(got, row.expected) << row.name;
    EXPECT_EQ(truncated, row.truncated) << row.name;
  }
}

TEST(NormalizeDiagnostics, CapsAtTheLimit) {
  for (const auto& [count, kept, truncated] : {std::tuple{51u, 50u, true}, std::tuple{50u, 50u, false}}) {
    const auto [got, flag] = normalize_diagnostics(distinct(count), 50);
    EXPECT_EQ(got.size(), kept) << count;
    EXPECT_EQ(flag, truncated) << count;
  }
  // Repeats are dropped before the cap: 50 distinct plus 10 repeats are not truncated.
  auto input = distinct(50);
  for (std::size_t i = 0; i < 10; ++i) input.push_back(input[i]);
  EXPECT_FALSE(normalize_diagnostics(input, 50).second);
}

}  // namespace
}  // namespace ow::lsp
