#include "core/tool/char_glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ow::core {
namespace {

struct GlobCase {
  std::string pattern;
  bool literal_separator;
  std::string text;
  bool matches;
};

class CharGlobMatchTest : public testing::TestWithParam<GlobCase> {};

TEST_P(CharGlobMatchTest, Matches) {
  const GlobCase& c = GetParam();
  auto m = CharGlobMatcher::make(c.pattern, c.literal_separator);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->is_match(c.text), c.matches)
      << "pattern " << c.pattern << " text " << c.text << " sep " << c.literal_separator;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CharGlobMatchTest,
    testing::Values(
        // `?` is one whole character, so a two-byte letter counts once.
        GlobCase{"caf?", true, "café", true}, GlobCase{"caf?", true, "cafe", true},
        GlobCase{"caf?", true, "caf", false}, GlobCase{"caf?", true, "cafée", false},
        GlobCase{"caf?", false, "caf😀", true}, GlobCase{"??", false, "日本", true},
        GlobCase{"?", false, "日本", false},
        // Path mode keeps `?` and `*` inside one component.
        GlobCase{"a?b", true, "a/b", false}, GlobCase{"a?b", false, "a/b", true},
        GlobCase{"*.rs", true, "main.rs", true}, GlobCase{"*.rs", true, "src/main.rs", false},
        GlobCase{"*.rs", false, "src/main.rs", true},
        // Question marks that are not wildcards.
        GlobCase{"[?]x", true, "?x", true}, GlobCase{"[?]x", true, "ax", false},
        GlobCase{"\\?", true, "?", true}, GlobCase{"\\?", true, "a", false},
        GlobCase{"[]?]", true, "]", true}, GlobCase{"[]?]", true, "?", true},
        GlobCase{"[]?]", true, "a", false}, GlobCase{"[!]?]", true, "a", true},
        GlobCase{"[!]?]", true, "]", false}, GlobCase{"[!]?]", true, "?", false},
        GlobCase{"[^]?]", true, "b", true},
        // A wildcard after a class still counts.
        GlobCase{"[ab]?", true, "aé", true}, GlobCase{"[]]?", true, "]é", true},
        // Sentinel choice: the pattern holds the first candidate.
        GlobCase{"\U0010FFFF?", true, "\U0010FFFFé", true},
        GlobCase{"\U0010FFFF?", true, "\U0010FFFE", false},
        // All four candidates present: plain byte-wise `?`.
        GlobCase{"\U0010FFFF\U0010FFFE\uFFFF\uFFFE?", true, "\U0010FFFF\U0010FFFE\uFFFF\uFFFEx", true},
        GlobCase{"\U0010FFFF\U0010FFFE\uFFFF\uFFFE?", true, "\U0010FFFF\U0010FFFE\uFFFF\uFFFEé", false},
        // Plain glob syntax.
        GlobCase{"git *", false, "git status", true}, GlobCase{"git *", false, "git", false},
        GlobCase{"{a,b}.txt", true, "b.txt", true}, GlobCase{"{a,b}.txt", true, "c.txt", false},
        GlobCase{"{a,{b,c}d}", true, "cd", true}, GlobCase{"{a,}x", true, "x", false},
        GlobCase{"[a-c]", true, "b", true}, GlobCase{"[a-c]", true, "d", false},
        GlobCase{"[!a-c]", true, "d", true}, GlobCase{"[a-]", true, "-", true},
        GlobCase{"**", true, "a/b/c", true}, GlobCase{"**/x", true, "x", true},
        GlobCase{"**/x", true, "a/b/x", true}, GlobCase{"a/**", true, "a/b/c", true},
        GlobCase{"a/**", true, "a", false}, GlobCase{"a/**/b", true, "a/b", true},
        GlobCase{"a/**/b", true, "a/x/y/b", true}, GlobCase{"a**b", true, "a/b", false},
        GlobCase{"a**b", true, "axxb", true}, GlobCase{"Bash(*)", true, "Bash(ls -la)", true},
        GlobCase{"a.b", true, "axb", false}, GlobCase{"a+b|c", true, "a+b|c", true},
        GlobCase{"\\*", true, "*", true}, GlobCase{"\\*", true, "x", false},
        // A class of a non-ASCII letter is byte-wise, as the glob engine compiles it.
        GlobCase{"[é]", true, "é", false},
        // Line feeds are characters to `*` and `?` alike, so multi-line commands still match.
        GlobCase{"echo *", false, "echo a\nb", true},
        GlobCase{"echo ?*", false, "echo ab", true}, GlobCase{"echo ?", false, "echo \n", true},
        GlobCase{"rm -rf ?*", false, "rm -rf a\nb", true},
        GlobCase{"mcp__*", true, "mcp__server__tool", true}));

TEST(CharGlobMatcher, RewritesOnlyWhenAWildcardQuestionMarkExists) {
  struct Row {
    std::string pattern;
    bool rewritten;
  };
  for (const Row& row : {Row{"abc?", true}, Row{"abc*", false}, Row{"[?]x", false}, Row{"\\?", false},
                         Row{"[]?]", false}, Row{"[!]?]", false}, Row{"\U0010FFFF?", true},
                         Row{"\U0010FFFF\U0010FFFE\uFFFF\uFFFE?", false}}) {
    auto m = CharGlobMatcher::make(row.pattern, true);
    ASSERT_TRUE(m.has_value()) << row.pattern;
    EXPECT_EQ(m->is_rewritten(), row.rewritten) << row.pattern;
  }
}

TEST(CharGlobMatcher, InvalidPatternsReportTheGlobError) {
  struct Row {
    std::string pattern;
    std::string message;
  };
  for (const Row& row : {
           Row{"[abc", "error parsing glob '[abc': unclosed character class; missing ']'"},
           Row{"a?[", "error parsing glob 'a?[': unclosed character class; missing ']'"},
           Row{"{a,b", "error parsing glob '{a,b': unclosed alternate group; missing '}' (maybe escape '{' "
                       "with '[{]'?)"},
           Row{"a}", "error parsing glob 'a}': unopened alternate group; missing '{' (maybe escape '}' with "
                     "'[}]'?)"},
           Row{"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
           Row{"ab\\", "error parsing glob 'ab\\': dangling '\\'"},
       }) {
    auto m = CharGlobMatcher::make(row.pattern, true);
    ASSERT_FALSE(m.has_value()) << row.pattern;
    EXPECT_EQ(m.error().display(), row.message);
  }
}

TEST(GlobToRegex, RendersNonAsciiLiteralsAsLowercaseByteEscapes) {
  EXPECT_EQ(glob_to_regex("é*", true).value(), "^\\xc3\\xa9[^/]*$");
  EXPECT_EQ(glob_to_regex("a?", false).value(), "^a.$");
  EXPECT_EQ(glob_to_regex("**", false).value(), "^.*$");
  EXPECT_EQ(glob_to_regex("**/a/**/b/**", true).value(), "^(?:/?|.*/)a(?:/|/.*/)b/.*$");
  EXPECT_EQ(glob_to_regex("[!a-c]", true).value(), "^[^a-c]$");
}

}  // namespace
}  // namespace ow::core
