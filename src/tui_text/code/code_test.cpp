#include "tui_text/code/code.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui_text/code/plain_code.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::tui_text {
namespace {

const tui_theme::Theme& theme() {
  static const tui_theme::Theme t =
      tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  return t;
}

std::vector<std::string> texts(const std::vector<tui::Line>& lines) {
  std::vector<std::string> out;
  for (const tui::Line& line : lines) {
    std::string text;
    for (const tui::Span& span : line.spans) text += span.content;
    out.push_back(text);
  }
  return out;
}

TEST(PlainCode, Lines) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"", {}},
      {"x\n", {"x"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\x1b", {"a\xEF\xBF\xBD", "b\xEF\xBF\xBD"}},
  };
  for (const auto& [text, lines] : rows) {
    EXPECT_THAT(texts(render_plain_code(text, theme())), ::testing::ElementsAreArray(lines)) << text;
    EXPECT_EQ(render_code(text, "rs", theme()), render_plain_code(text, theme())) << text;
  }
  const tui::Style body = theme().to_style(tui_theme::ThemeToken::body);
  for (const tui::Line& line : render_plain_code("a\tb\nc", theme())) {
    for (const tui::Span& span : line.spans) EXPECT_EQ(span.style, body);
  }
}

TEST(PlainCode, ExpandTabs) {
  tui::Style red;
  red.fg = tui::Color::rgb(255, 0, 0);
  const auto line = [](std::vector<tui::Span> spans) {
    tui::Line out;
    out.spans = std::move(spans);
    return out;
  };
  struct Row {
    const char* name;
    tui::Line in;
    std::vector<tui::Span> out;
  };
  const std::vector<Row> rows = {
      {"a leading tab", line({{"\tx", {}}}), {{"    ", {}}, {"x", {}}}},
      {"to the next stop", line({{"ab\tc", red}}), {{"ab", red}, {"  ", red}, {"c", red}}},
      {"a wide character counts two", line({{"\xE4\xB8\xAD\tx", {}}}), {{"\xE4\xB8\xAD", {}}, {"  ", {}}, {"x", {}}}},
      {"columns run across spans", line({{"abc", red}, {"\t|", {}}}), {{"abc", red}, {" ", {}}, {"|", {}}}},
      {"a control counts nothing", line({{"\x01\t", {}}}), {{"\x01", {}}, {"    ", {}}}},
      {"two tabs", line({{"\t\t", {}}}), {{"    ", {}}, {"    ", {}}}},
  };
  for (const Row& row : rows) EXPECT_EQ(expand_tabs(row.in).spans, row.out) << row.name;
  const tui::Line no_tabs = line({{"plain", red}});
  EXPECT_EQ(expand_tabs(no_tabs), no_tabs);
}

TEST(PlainCode, IncrementalRendersEverythingWithoutACache) {
  const std::string text = "let a = 1;\nlet b";
  const IncrementalCodeRender first = render_code_incremental(text, "rs", theme(), nullptr);
  EXPECT_THAT(texts(first.lines), ::testing::ElementsAre("let a = 1;", "let b"));
  EXPECT_FALSE(first.cache);
  EXPECT_EQ(first.rendered_bytes, text.size());
  const CodeHighlightCache cache{"rs", 11};
  const IncrementalCodeRender again = render_code_incremental(text + " = 2;\n", "rs", theme(), &cache);
  EXPECT_THAT(texts(again.lines), ::testing::ElementsAre("let a = 1;", "let b = 2;"));
  EXPECT_EQ(again.rendered_bytes, text.size() + 6);
}

}  // namespace
}  // namespace ow::tui_text
