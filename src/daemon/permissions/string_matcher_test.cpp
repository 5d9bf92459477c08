#include "daemon/permissions/string_matcher.hpp"

#include <gtest/gtest.h>

namespace ow::daemon::permissions {
namespace {

TEST(StringMatcher, LiteralExactOrDescendant) {
  struct Case {
    const char* pattern;
    bool url_suffix;
    std::vector<std::pair<const char*, bool>> texts;
  };
  const std::vector<Case> cases{
      {"/repo{,/**}", false, {{"/repo", true}, {"/repo/a/b", true}, {"/repository", false}, {"/repo?x", false}}},
      {"/repo{,/**}", true, {{"/repo?x", true}, {"/repo#y", true}, {"/repository", false}, {"/repo", true}}},
      {"/{,/**}", false, {{"/", true}, {"/anything/at/all", true}, {"relative", false}}},
  };
  for (const auto& c : cases) {
    auto m = StringMatcher::from_exact_or_descendant_with_url_suffix(c.pattern, c.url_suffix);
    ASSERT_TRUE(m) << c.pattern;
    for (const auto& [text, expected] : c.texts) EXPECT_EQ(m->is_match(text), expected) << c.pattern << " " << text;
  }
  EXPECT_FALSE(StringMatcher::from_exact_or_descendant_with_url_suffix("/repo", false));
}

TEST(StringMatcher, GlobExactOrDescendant) {
  auto none = StringMatcher::from_glob_exact_or_descendant("/repo{,/**}");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto plain = StringMatcher::from_glob_exact_or_descendant("/re*");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
  auto m = StringMatcher::from_glob_exact_or_descendant("/w/*/src{,/**}");
  ASSERT_TRUE(m && *m);
  EXPECT_TRUE((*m)->is_match("/w/a/src"));
  EXPECT_TRUE((*m)->is_match("/w/a/src/x/y"));
  EXPECT_TRUE((*m)->is_match("/w/a/b/src"));  // wildcards cross "/" in rules
  EXPECT_FALSE((*m)->is_match("/w/a/srcx"));
  EXPECT_FALSE(StringMatcher::from_glob_exact_or_descendant("/w/[a{,/**}"));
}

TEST(StringMatcher, ExactGlobAndAnyOf) {
  EXPECT_TRUE(StringMatcher::from_exact("git").is_match("git"));
  EXPECT_FALSE(StringMatcher::from_exact("git").is_match("gitk"));
  auto glob = StringMatcher::from_glob("git*");
  ASSERT_TRUE(glob);
  EXPECT_TRUE(glob->is_match("git/x"));
  EXPECT_FALSE(StringMatcher::from_glob("[a"));
  EXPECT_FALSE(StringMatcher::any_of({}).is_match(""));
  EXPECT_TRUE(StringMatcher::any_of({StringMatcher::from_exact("a"), StringMatcher::from_exact("b")}).is_match("b"));
}

}  // namespace
}  // namespace ow::daemon::permissions
