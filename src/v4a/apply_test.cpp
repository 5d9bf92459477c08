#include "v4a/apply.hpp"

#include <gtest/gtest.h>

#include "v4a/seek_sequence.hpp"

namespace ow::v4a {
namespace {

using Lines = std::vector<std::string>;

TEST(SeekSequence, PassesInOrder) {
  struct Row {
    std::string name;
    Lines lines;
    Lines pattern;
    std::size_t start;
    bool eof;
    std::optional<std::size_t> found;
  };
  const std::vector<Row> rows = {
      {"empty pattern at start", {"a"}, {}, 5, false, 5},
      {"longer than the file", {"a"}, {"a", "b"}, 0, false, std::nullopt},
      {"exact", {"x", "a", "b"}, {"a", "b"}, 0, false, 1},
      {"from the start index", {"a", "x", "a"}, {"a"}, 1, false, 2},
      {"trailing white space", {"a  \t", "b"}, {"a", "b "}, 0, false, 0},
      {"indentation", {"    a", "\tb"}, {"a", "  b"}, 0, false, 0},
      {"typographic quotes and dashes", {"say \u201chi\u201d \u2014 it\u2019s"}, {"say \"hi\" - it's"}, 0, false, 0},
      {"no-break space", {"a\u00a0b"}, {"a b"}, 0, false, 0},
      {"exact later beats loose earlier", {" a", "x", "a"}, {"a"}, 0, false, 2},
      {"end of file only the tail", {"a", "x", "a"}, {"a"}, 0, true, 2},
      {"end of file ignores the start", {"a", "b"}, {"b"}, 9, true, 1},
      {"start past the end", {"a"}, {"a"}, 1, false, std::nullopt},
      {"other characters stay", {"a\u00b7b"}, {"a.b"}, 0, false, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(seek_sequence(row.lines, row.pattern, row.start, row.eof), row.found) << row.name;
}

UpdateChunk chunk(Lines before, Lines after, std::optional<std::string> anchor = std::nullopt, bool eof = false) {
  return UpdateChunk{std::move(before), std::move(after), std::move(anchor), eof};
}

TEST(UpdatedText, Replacements) {
  struct Row {
    std::string name;
    std::string old_text;
    std::vector<UpdateChunk> chunks;
    std::string new_text;
  };
  const std::vector<Row> rows = {
      {"one line", "a\nb\nc\n", {chunk({"b"}, {"B"})}, "a\nB\nc\n"},
      {"final line break added", "a\nb", {chunk({"a"}, {"a"})}, "a\nb\n"},
      {"pure insertion before a final empty line", "a\n\n", {chunk({}, {"x"})}, "a\nx\n\n"},
      {"pure insertion into an empty file", "", {chunk({}, {"x", "y"})}, "x\ny\n"},
      {"second chunk takes the next occurrence", "t\nt\n", {chunk({"t"}, {"1"}), chunk({"t"}, {"2"})}, "1\n2\n"},
      {"anchor moves the search", "f\nt\ng\nt\n", {chunk({"t"}, {"x"}, "g")}, "f\nt\ng\nx\n"},
      {"end of file takes the last", "t\nm\nt\n", {chunk({"t"}, {"x"}, std::nullopt, true)}, "t\nm\nx\n"},
      {"trailing empty context retried", "a\nb\n", {chunk({"b", ""}, {"c", ""})}, "a\nc\n"},
      {"typographic file, patch lines as written", "q = \u201cx\u201d\n", {chunk({"q = \"x\""}, {"q = 'y'"})},
       "q = 'y'\n"},
      {"everything removed", "a\n", {chunk({"a"}, {})}, ""},
  };
  for (const Row& row : rows) {
    auto updated = updated_text(row.old_text, row.chunks, "/p/f");
    ASSERT_TRUE(updated) << row.name << ": " << updated.error().message;
    EXPECT_EQ(*updated, row.new_text) << row.name;
  }
}

TEST(UpdatedText, FailuresNameWhatWasMissing) {
  auto anchor = updated_text("a\n", std::vector{chunk({"a"}, {"b"}, "fn nowhere()")}, "/p/f.rs");
  ASSERT_FALSE(anchor);
  EXPECT_EQ(anchor.error().message, "Failed to find context 'fn nowhere()' in /p/f.rs");
  auto lines = updated_text("a\n", std::vector{chunk({"x", "y"}, {"z"})}, "/p/f.rs");
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().message, "Failed to find expected lines in /p/f.rs:\nx\ny");
}

}  // namespace
}  // namespace ow::v4a
