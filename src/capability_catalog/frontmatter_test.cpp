// The opening and closing lines of a front-matter block, byte for byte: which lines open and
// close it, with LF and CR LF endings, and what the body keeps.
#include "capability_catalog/frontmatter.hpp"

#include <gtest/gtest.h>

namespace ow::capability_catalog {
namespace {

TEST(FrontMatterOpen, OnlyAnExactFirstLineOpens) {
  struct Row {
    std::string_view text;
    std::optional<std::string_view> rest;
  };
  const Row rows[] = {
      {"---\nname: a\n", "name: a\n"},
      {"---\r\nname: a\r\n", "name: a\r\n"},
      {"\xEF\xBB\xBF---\nname: a\n", std::nullopt},   // a byte-order mark
      {"\n---\nname: a\n", std::nullopt},
      {" ---\nname: a\n", std::nullopt},
      {"----\nname: a\n", std::nullopt},
      {"---", std::nullopt},   // no line end
      {"---\r", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(strip_frontmatter_open(row.text), row.rest) << row.text;
}

TEST(FrontMatterClose, TheFirstExactLineCloses) {
  struct Row {
    std::string_view what;
    std::string_view text;
    std::optional<FrontMatterSplit> split;
  };
  const Row rows[] = {
      {"LF", "a: 1\n---\nbody\n", FrontMatterSplit{"a: 1\n", "body\n"}},
      {"CR LF", "a: 1\r\n---\r\nbody\r\n", FrontMatterSplit{"a: 1\r\n", "body\r\n"}},
      {"directly closed", "---\nbody", FrontMatterSplit{"", "body"}},
      {"last line without LF", "a: 1\n---", FrontMatterSplit{"a: 1\n", ""}},
      {"a CR kept without an LF", "a: 1\n---\r", std::nullopt},
      {"a second CR", "a: 1\n---\r\r\nbody", std::nullopt},
      {"trailing blank, later exact line", "a: 1\n--- \nb: 2\n---\nbody",
       FrontMatterSplit{"a: 1\n--- \nb: 2\n", "body"}},
      {"indented", "a: 1\n ---\n", std::nullopt},
      {"four dashes", "a: 1\n----\n", std::nullopt},
      {"body keeps its blanks", "a: 1\n---\n\n  body  \n\n", FrontMatterSplit{"a: 1\n", "\n  body  \n\n"}},
      {"no closing line", "a: 1\nb: 2\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(split_at_frontmatter_close(row.text), row.split) << row.what;
}

}  // namespace
}  // namespace ow::capability_catalog
