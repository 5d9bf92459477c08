#include "core/path/path_expansion.hpp"

#include <gtest/gtest.h>

namespace ow::core {
namespace {

TEST(ExpandHomePrefix, ExpandsOnlyTheLeadingTilde) {
  struct Row {
    std::string_view path;
    std::optional<std::string_view> home;
    std::string_view expected;
  };
  const Row rows[] = {
      {"~", "/home/u", "/home/u"},
      {"~/a/b", "/home/u", "/home/u/a/b"},
      {"~x", "/home/u", "~x"},
      {"a/~", "/home/u", "a/~"},
      {"~/", "/home/u", "/home/u/"},
      {"~//etc", "/home/u", "/etc"},  // an absolute rest replaces the home
      {"~/a", std::nullopt, "~/a"},
      {"~/a", "", "~/a"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(expand_home_prefix_with(row.path, row.home), row.expected) << row.path;
  }
}

TEST(ExpandHomePrefix, ReadsHomeFromTheEnvironment) {
  const char* saved = std::getenv("HOME");
  std::string saved_text = saved ? saved : "";
  ::setenv("HOME", "/home/env", 1);
  EXPECT_EQ(expand_home_prefix("~/x"), "/home/env/x");
  ::unsetenv("HOME");
  EXPECT_EQ(expand_home_prefix("~/x"), "~/x");
  if (saved) ::setenv("HOME", saved_text.c_str(), 1);
}

TEST(CanonicalLexicalPath, FoldsDotsByTextAlone) {
  struct Row {
    std::string_view path;
    std::string_view expected;
    bool parent_components;
  };
  const Row rows[] = {
      {"/a/../../b", "/b", false},
      {"a/../../b", "../b", true},
      {"./", ".", false},
      {"", ".", false},
      {"//a//b/", "/a/b", false},
      {"/..", "/", false},
      {"../../x/./y/..", "../../x", true},
      {"a/b/../c", "a/c", false},
  };
  for (const Row& row : rows) {
    CanonicalPath canonical(row.path);
    EXPECT_EQ(canonical.as_str(), row.expected) << row.path;
    EXPECT_EQ(canonical.has_parent_components(), row.parent_components) << row.path;
  }
}

}  // namespace
}  // namespace ow::core
