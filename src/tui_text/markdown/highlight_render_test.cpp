// The markdown rows that need real math conversion and real code highlighting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui_text/markdown/render.hpp"
#include "tui_text/theme_testing.hpp"

namespace ow::tui_text {
namespace {

using tui_theme::ThemeToken;

using test_support::theme;
using test_support::token;

TEST(MarkdownMath, ConvertedSpansTakeTheContextStyle) {
  const MarkdownOutput out = render_markdown_inner_with_math("a $x^2$ **b $\\alpha$** $5 and $6", theme(), std::nullopt, true);
  ASSERT_EQ(out.text.lines.size(), 1u);
  const std::vector<tui::Span>& spans = out.text.lines[0].spans;
  tui::Style bold = token(ThemeToken::body);
  bold.add_modifier.insert(tui::Modifier::kBold);
  EXPECT_THAT(spans, ::testing::Contains(tui::Span{"x\u00B2", token(ThemeToken::body)}));
  EXPECT_THAT(spans, ::testing::Contains(tui::Span{"\u03B1", bold}));
  std::string text;
  for (const tui::Span& span : spans) text += span.content;
  EXPECT_EQ(text, "a x\u00B2 b \u03B1 $5 and $6");

  // \(...\) becomes math first; with math off it is shown as written, backslashes and all.
  const auto line = [](std::string_view md, bool math) {
    const MarkdownOutput rendered = render_markdown_inner_with_math(md, theme(), std::nullopt, math);
    std::string s;
    for (const tui::Span& span : rendered.text.lines.at(0).spans) s += span.content;
    return s;
  };
  EXPECT_EQ(line("see \\(x_1\\) and \\[\\beta\\]", true), "see x\u2081 and \u03B2");
  EXPECT_EQ(line("see \\(x_1\\) and $x^2$", false), "see \\(x_1\\) and $x^2$");
}

// "text:token" of the spans in a code token's colour.
std::vector<std::string> code_spans(const MarkdownOutput& out) {
  std::vector<std::string> got;
  for (const tui::Line& line : out.text.lines) {
    for (const tui::Span& span : line.spans) {
      for (const ThemeToken t : {ThemeToken::code_keyword, ThemeToken::code_string, ThemeToken::code_comment}) {
        if (span.style == token(t)) got.push_back(span.content);
      }
    }
  }
  return got;
}

TEST(MarkdownCode, FencedBlocksAreColoured) {
  const MarkdownOutput closed =
      render_markdown_inner_with_math("```rust\nfn main() {\n    let s = \"x\"; // c\n}\n```\n", theme(), std::nullopt, true);
  EXPECT_THAT(code_spans(closed), ::testing::IsSupersetOf({"fn", "let", "\"x\"", "// c"}));

  // Still streaming: the block is coloured up to its last line.
  const MarkdownOutput open =
      render_markdown_inner_with_math("text\n\n```rust\nfn main() {\n    let s = \"x\";\n    let", theme(), std::nullopt, true);
  ASSERT_FALSE(open.text.lines.empty());
  EXPECT_EQ(open.text.lines.back().spans.back().content, "let");
  EXPECT_THAT(code_spans(open), ::testing::IsSupersetOf({"fn", "let", "\"x\""}));

  // An unknown language, and an info string that is more than a tag, stay plain.
  for (const char* info : {"nosuch", "rust ignore"}) {
    const MarkdownOutput plain = render_markdown_inner_with_math(
        std::string("```") + info + "\nfn main() {}\n```\n", theme(), std::nullopt, true);
    EXPECT_THAT(code_spans(plain), ::testing::IsEmpty()) << info;
  }
}

}  // namespace
}  // namespace ow::tui_text
