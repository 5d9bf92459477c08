#include "lsp/position.hpp"

#include <gtest/gtest.h>

namespace ow::lsp {
namespace {

struct Row {
  const char* name;
  std::string text;
  std::uint64_t line;
  std::optional<std::string> symbol;
  std::optional<LspPosition> expected;
  const char* error = "";
};

TEST(ResolvePosition, Table) {
  const std::vector<Row> rows = {
      {"line zero", "a\n", 0, "a", std::nullopt, "invalid position: line is 1-indexed and must be positive"},
      {"empty document, line 1", "", 1, std::nullopt, LspPosition{0, 0}},
      {"empty last line after a final newline", "x\n", 2, std::nullopt, LspPosition{1, 0}},
      {"beyond the last line", "x\n", 3, "x", std::nullopt, "invalid position: line 3 is outside the document"},
      {"second occurrence", "foo(foo)", 1, "foo#2", LspPosition{0, 4}},
      {"plus sign allowed", "foo(foo)", 1, "foo#+2", LspPosition{0, 4}},
      {"#0 is part of the name", "foo#0 = foo", 1, "foo#0", LspPosition{0, 0}},
      {"#0 name not on the line", "foo foo", 1, "foo#0", std::nullopt,
       "invalid position: symbol \"foo#0\" was not found on line 1"},
      {"negative is part of the name", "a foo#-1", 1, "foo#-1", LspPosition{0, 2}},
      {"too few occurrences", "foo()", 1, "foo#3", std::nullopt, "invalid position: symbol \"foo\" was not found on line 1"},
      {"case-blind second search", "int Count = 0;", 1, "count", LspPosition{0, 4}},
      {"case-blind counts the unchanged line", "\xc3\x84 Stra\xc3\x9f" "e", 1, "STRA", LspPosition{0, 2}},
      {"astral character counts two", "\xf0\x9f\x98\x80 foo", 1, "foo", LspPosition{0, 3}},
      {"carriage return stays on its line", "ab\r\ncd", 2, "d", LspPosition{1, 1}},
      {"empty name", "abc", 1, "#2", LspPosition{0, 0}},
  };
  for (const Row& row : rows) {
    auto got = resolve_position(row.text, {row.line, row.symbol, false});
    if (row.expected) {
      ASSERT_TRUE(got) << row.name << ": " << got.error().display();
      EXPECT_EQ(*got, *row.expected) << row.name;
    } else {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error().display(), row.error) << row.name;
    }
  }
}

TEST(ResolvePosition, MissingSymbolWhenRequired) {
  auto got = resolve_position("abc", {1, std::nullopt, true});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "invalid position: symbol is required for this action");
}

}  // namespace
}  // namespace ow::lsp
