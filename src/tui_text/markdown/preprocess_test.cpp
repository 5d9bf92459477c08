#include "tui_text/markdown/preprocess.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ow::tui_text {
namespace {

struct PassRow {
  const char* name;
  std::string input;
  std::string output;
};

// A pass returns its input itself, not a copy, when it changes nothing.
void expect_pass(const Rewritten& result, const PassRow& row) {
  EXPECT_EQ(result.view(), row.output) << row.name;
  if (row.input == row.output) {
    EXPECT_FALSE(result.is_changed()) << row.name;
  }
}

TEST(Preprocess, IsSetextUnderlinePattern) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"   ===  \r", true}, {"    ===", false}, {"=-", false}, {"", false}, {"-", true},
      {"- -", false},       {"---\t", true},    {"  ", false},
  };
  for (const auto& [line, expected] : rows) EXPECT_EQ(is_setext_underline_pattern(line), expected) << line;
}

TEST(Preprocess, ClassifyFenceLine) {
  using Kind = FenceLineKind::Kind;
  struct Row {
    std::string line;
    std::optional<FenceOpener> open;
    FenceLineKind kind;
  };
  const std::vector<Row> rows = {
      {"````text", std::nullopt, {Kind::Opening, {'`', 4}}},
      {"```", FenceOpener{'`', 4}, {}},
      {"~~~~  ", FenceOpener{'~', 3}, {Kind::Closing, {}}},
      {"~~~ x", FenceOpener{'~', 3}, {}},
      {"    ```", std::nullopt, {}},
      {"``", std::nullopt, {}},
      {"```\n", FenceOpener{'`', 3}, {Kind::Closing, {}}},
      {"~~~", FenceOpener{'`', 3}, {}},
  };
  for (const Row& row : rows) EXPECT_EQ(classify_fence_line(row.line, row.open), row.kind) << row.line;
}

TEST(Preprocess, SanitizeStreamingMarkdown) {
  const std::vector<PassRow> rows = {
      {"a setext underline still coming", "Title\n==", "Title\n"},
      {"a complete one", "Title\n==\n", "Title\n==\n"},
      {"a list marker alone", "a\n- ", "a\n"},
      {"a rule alone", "---", ""},
      {"indented four spaces", "a\n    ---", "a\n    ---"},
      {"not an underline", "a\n-x", "a\n-x"},
      {"empty", "", ""},
  };
  for (const PassRow& row : rows) expect_pass(sanitize_streaming_markdown(row.input), row);
}

TEST(Preprocess, FindNextBareUrl) {
  using Range = std::optional<std::pair<std::size_t, std::size_t>>;
  const std::vector<std::tuple<std::string, std::size_t, Range>> rows = {
      {"see https://x.com/a.", 0, std::pair{4u, 19u}},
      {"http://a.com https://b.com", 0, std::pair{13u, 26u}},
      {"(https://w.org/F_(b))", 0, std::pair{1u, 20u}},
      {"xhttps://a.b", 0, std::nullopt},
      {"[a](https://x.com)", 0, std::nullopt},
      {"https://", 0, std::pair{0u, 8u}},
      {"a https://x.com b https://y.com", 5, std::pair{18u, 31u}},
      {"\"https://q.com\"", 0, std::pair{1u, 14u}},
      {"https://a.com<b", 0, std::pair{0u, 13u}},
  };
  for (const auto& [text, from, range] : rows) EXPECT_EQ(find_next_bare_url(text, from), range) << text;
}

TEST(Preprocess, WrapBareUrlsForAutolinking) {
  const std::vector<PassRow> rows = {
      {"a full stop stays outside", "See https://x.com/a.", "See <https://x.com/a>."},
      {"balanced parentheses inside outer ones", "(see https://en.wikipedia.org/wiki/Foo_(bar))",
       "(see <https://en.wikipedia.org/wiki/Foo_(bar)>)"},
      {"a link destination", "[a](https://x.com)", "[a](https://x.com)"},
      {"after a letter", "xhttps://a.b", "xhttps://a.b"},
      {"inside a two-backtick span holding one backtick", "``a ` https://x.com``", "``a ` https://x.com``"},
      {"after a code span", "`x` https://x.com", "`x` <https://x.com>"},
      {"an unclosed code span protects nothing", "`x https://x.com", "`x <https://x.com>"},
      {"inside fences", "```\nhttps://x.com\n~~~\nhttps://y.com", "```\nhttps://x.com\n~~~\n<https://y.com>"},
      {"the https search comes first", "http://a.com and https://b.com", "http://a.com and <https://b.com>"},
      {"two URLs", "http://a.com and http://b.com", "<http://a.com> and <http://b.com>"},
      {"nothing to wrap", "plain text", "plain text"},
      {"already an autolink", "<https://x.com>", "<https://x.com>"},
  };
  for (const PassRow& row : rows) expect_pass(wrap_bare_urls_for_autolinking(row.input), row);
}

TEST(Preprocess, NormalizeUserPromptMarkdown) {
  const std::vector<PassRow> rows = {
      {"a single tilde", "about ~5 minutes", "about \\~5 minutes"},
      {"strikethrough", "~~done~~", "~~done~~"},
      {"in a code span", "`a~b`", "`a~b`"},
      {"already escaped", "\\~", "\\~"},
      {"in a bare URL", "see https://x.com/~u now", "see <https://x.com/~u> now"},
      {"in an autolink", "<https://x.com/~u>", "<https://x.com/~u>"},
      {"in math", "$a~b$", "$a~b$"},
      {"in inline HTML", "<b title=\"~\">x</b> ~y", "<b title=\"~\">x</b> \\~y"},
      {"in a fence", "```\n~x\n```", "```\n~x\n```"},
      {"no tilde, math on", "\\(x^2\\) plain", "\\(x^2\\) plain"},
  };
  for (const PassRow& row : rows) expect_pass(normalize_user_prompt_markdown(row.input, true), row);
  const Rewritten untouched = normalize_user_prompt_markdown("\\(x\\)", true);
  EXPECT_FALSE(untouched.is_changed());
}

TEST(Preprocess, StripHtmlComments) {
  const std::vector<PassRow> rows = {
      {"inline", "a <!-- x --> b", "a  b"},
      {"a comment line", "a\n<!-- x -->\nb", "a\n\nb"},
      {"never closed", "<!-- open", "<!-- open"},
      {"inside a fence", "```\n<!-- x -->\n```", "```\n<!-- x -->\n```"},
      {"blank runs shrink", "a\n\n\n\nb <!-- c -->", "a\n\nb "},
      {"across lines", "a <!-- x\ny\nz --> b\nc", "a  b\nc"},
      {"an open one after a closed one", "a <!-- x --> b <!-- c", "a  b <!-- c"},
      {"blank lines at the edges go", "<!-- x -->\n\na\n\n<!-- y -->", "a\n"},
      {"blank lines inside a fence stay", "<!-- x -->\n```\n\n\n```", "```\n\n\n```"},
      {"no comment", "a\n\n\nb", "a\n\n\nb"},
  };
  for (const PassRow& row : rows) expect_pass(strip_html_comments(row.input), row);
}

TEST(Preprocess, StripCommentsInLine) {
  using Kind = LineCommentScan::Kind;
  EXPECT_EQ(strip_comments_in_line("a <!--x--> b\n", 0, ""), (LineCommentScan{Kind::Complete, "a  b\n", 0}));
  EXPECT_EQ(strip_comments_in_line("a <!-- x\n", 0, "y -->"), (LineCommentScan{Kind::OpenComment, "a ", 0}));
  EXPECT_EQ(strip_comments_in_line("a <!-- x\n", 10, "y"), (LineCommentScan{Kind::Unterminated, "a ", 12}));
}

}  // namespace
}  // namespace ow::tui_text
