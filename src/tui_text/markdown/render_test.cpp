#include "tui_text/markdown/render.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui_text/theme_testing.hpp"

namespace ow::tui_text {
namespace {

using tui_theme::ThemeToken;

using test_support::theme;
using test_support::token;
tui::Style plus(tui::Style style, tui::Modifier modifier) {
  style.add_modifier.insert(modifier);
  return style;
}

std::string line_text(const tui::Line& line) {
  std::string out;
  for (const tui::Span& span : line.spans) out += span.content;
  return out;
}
std::vector<std::string> texts(const MarkdownOutput& out) {
  std::vector<std::string> lines;
  for (const tui::Line& line : out.text.lines) lines.push_back(line_text(line));
  return lines;
}
MarkdownOutput render(std::string_view text, std::optional<std::size_t> width = std::nullopt, bool math = true) {
  return render_markdown_inner_with_math(text, theme(), width, math);
}
std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

struct TextRow {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
};

TEST(RenderMarkdown, LineTexts) {
  const std::string rule = repeated("\xE2\x94\x80", 40);
  const std::vector<TextRow> rows = {
      {"a heading", "# Title", {"# Title #"}},
      {"a heading after a paragraph", "para\n\n## Title", {"para", "", "## Title ##"}},
      {"a quote right after a paragraph", "para\n\n> quote", {"para", "> quote"}},
      {"a paragraph after a quote", "> quote\n\nafter", {"> quote", "", "after"}},
      {"two paragraphs in one quote", "> a\n>\n> b", {"> a", "> b"}},
      {"a nested quote", "> > nested", {"> > nested"}},
      {"nested lists", "- a\n  - b\n    - c", {"\xE2\x80\xA2 a", "  \xE2\x80\xA2 b", "    \xE2\x80\xA2 c"}},
      {"an ordered list from 7", "7. a\n8. b", {"7. a", "8. b"}},
      {"a loose list has no empty lines", "- a\n\n- b", {"\xE2\x80\xA2 a", "\xE2\x80\xA2 b"}},
      {"a list after a paragraph", "para\n- a", {"para", "", "\xE2\x80\xA2 a"}},
      {"a task", "- [x] done", {"\xE2\x80\xA2 [x] done"}},
      {"an open task", "- [ ] todo", {"\xE2\x80\xA2 [ ] todo"}},
      {"a rule of stars", "***", {rule}},
      {"a rule of dashes", "---", {rule}},
      {"a hard break ends the line", "a\\\nb", {"a", "b"}},
      {"a soft break is a space", "a\nb", {"a b"}},
      {"a fenced block", "```rust\nfn x() {}\n\tlet\n```", {"fn x() {}", "    let"}},
      {"a block in a list item has no indent", "- item\n\n  ```\n  code\n  ```", {"\xE2\x80\xA2 item", "code"}},
      {"a block in a quote has no prefix", "> ```\n> code\n> ```", {"code"}},
      {"a fence still open", "```\na\nb", {"a", "b"}},
      {"an image", "![logo](a.png)", {"[image: logo]"}},
      {"an image's alt is trimmed", "![ logo *x* ](a.png)", {"[image: logo x]"}},
      {"inline HTML", "text <b>x</b>", {"text <b>x</b>"}},
      {"inline code", "a `b` c", {"a `b` c"}},
      {"a footnote reference and its definition", "Note[^1].\n\n[^1]: the note", {"Note[^1].", "", "the note"}},
      {"a definition alone renders where it stands", "[^1]: the note", {"the note"}},
      {"a reference without a definition", "Note[^2].", {"Note[^2]."}},
      {"prices are not math", "costs $5 and $10 total", {"costs $5 and $10 total"}},
      {"math is shown as written", "$e^{i\\pi}$ and $$y$$", {"$e^{i\\pi}$ and $$y$$"}},
      {"dollars in code", "`$x$`", {"`$x$`"}},
      {"entities", "&amp; &#0; &#x110000; &nbsp;", {"& \xEF\xBF\xBD \xEF\xBF\xBD \xC2\xA0"}},
      {"a bare URL", "see https://x.com/a.", {"see https://x.com/a."}},
      {"escape sequences are defused", "\x1b[31mred \xC2\x9B", {"\xEF\xBF\xBD[31mred \xEF\xBF\xBD"}},
      {"a table", "| Name | Value |\n|---|---|\n| a | 1 |",
       {"Name \xE2\x94\x82 Value", "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\xBC"
                                   "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80",
        "a    \xE2\x94\x82 1    "}},
      {"a table after a paragraph", "para\n\n| a |\n|---|\n| b |", {"para", "", "a  ", repeated("\xE2\x94\x80", 3), "b  "}},
      {"a table in a quote gets no prefix", "> | a |\n> |---|", {"a  ", repeated("\xE2\x94\x80", 3)}},
      {"an HTML block", "<div>\nhi\n</div>", {"<div>\nhi\n</div>\n"}},
      {"nothing", "", {}},
      {"only blank lines", "\n\n\n", {}},
  };
  for (const TextRow& row : rows) EXPECT_THAT(texts(render(row.input)), ::testing::ElementsAreArray(row.lines)) << row.name;
}

TEST(RenderMarkdown, PiecesKeepTheirStyles) {
  const tui::Style accent = token(ThemeToken::accent);
  const tui::Style muted = token(ThemeToken::muted);
  const tui::Style body = token(ThemeToken::body);
  {
    const MarkdownOutput out = render("# Title");
    ASSERT_EQ(out.text.lines.size(), 1u);
    for (const tui::Span& span : out.text.lines[0].spans) EXPECT_EQ(span.style, accent) << span.content;
  }
  {
    const MarkdownOutput out = render("> quote");
    ASSERT_EQ(out.text.lines.size(), 1u);
    EXPECT_EQ(out.text.lines[0].spans[0], (tui::Span{"> ", muted}));
    EXPECT_EQ(out.text.lines[0].spans[1], (tui::Span{"quote", muted}));
  }
  {
    const MarkdownOutput out = render("**b** *i* ~~s~~");
    const std::vector<tui::Span>& spans = out.text.lines.at(0).spans;
    EXPECT_EQ(spans[0], (tui::Span{"b", plus(body, tui::Modifier::kBold)}));
    EXPECT_EQ(spans[2], (tui::Span{"i", plus(body, tui::Modifier::kItalic)}));
    EXPECT_EQ(spans[4], (tui::Span{"s", plus(body, tui::Modifier::kCrossedOut)}));
  }
  {
    const MarkdownOutput out = render("- [x] **done**");
    const std::vector<tui::Span>& spans = out.text.lines.at(0).spans;
    EXPECT_EQ(spans[0], (tui::Span{"\xE2\x80\xA2 ", {}}));
    EXPECT_EQ(spans[1], (tui::Span{"[x] ", body}));
    EXPECT_EQ(spans[2], (tui::Span{"done", plus(body, tui::Modifier::kBold)}));
  }
  {
    const MarkdownOutput out = render("*a `c` $m$ <b> ![i](x)*", std::nullopt, false);
    const std::vector<tui::Span>& spans = out.text.lines.at(0).spans;
    const tui::Modifier it = tui::Modifier::kItalic;
    EXPECT_EQ(spans[1], (tui::Span{"`c`", plus(token(ThemeToken::code_inline), it)}));
    EXPECT_EQ(spans[3], (tui::Span{"$m$", plus(muted, it)}));
    EXPECT_EQ(spans[5], (tui::Span{"<b>", plus(muted, it)}));
    EXPECT_EQ(spans[7], (tui::Span{"[image: i]", plus(muted, it)}));
  }
  {
    const MarkdownOutput out = render("---");
    EXPECT_EQ(out.text.lines.at(0).spans.at(0).style, muted);
  }
  {
    const MarkdownOutput out = render("a[^1]\n\n[^1]: n");
    EXPECT_EQ(out.text.lines.at(0).spans.at(1), (tui::Span{"[^1]", muted}));
  }
}

TEST(RenderMarkdown, ColourSwatches) {
  const tui::Style body = token(ThemeToken::body);
  const tui::Style red = tui_theme::chip_style(255, 0, 0);
  {
    const MarkdownOutput out = render("color #ff0000 here");
    EXPECT_THAT(out.text.lines.at(0).spans,
                ::testing::ElementsAre(tui::Span{"color ", body}, tui::Span{"\xE2\x96\xA0", red},
                                       tui::Span{"#ff0000", body}, tui::Span{" here", body}));
  }
  {
    const MarkdownOutput out = render("`#ff0000`");
    EXPECT_THAT(out.text.lines.at(0).spans,
                ::testing::ElementsAre(tui::Span{"\xE2\x96\xA0", red},
                                       tui::Span{"`#ff0000`", token(ThemeToken::code_inline)}));
  }
  for (const char* inside_link : {"[#ff0000](u)", "[`#ff0000`](u)"}) {
    const MarkdownOutput out = render(inside_link);
    EXPECT_EQ(out.text.lines.at(0).spans.size(), 1u) << inside_link;
  }
}

TEST(RenderMarkdown, Links) {
  const tui::Style link = token(ThemeToken::link);
  const tui::Style body = token(ThemeToken::body);
  struct LinkRow {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
    std::vector<MarkdownLink> links;
    std::vector<std::vector<LinkMark>> marks;
  };
  const std::vector<LinkRow> rows = {
      {"one link", "[text](page.html)", {"text"}, {{"text", "page.html"}}, {{{0, 4, 0}}}},
      {"an empty link records nothing", "[](page.html)", {}, {}, {}},
      {"adjacent links stay apart", "[a](x)[b](y)", {"a b"}, {{"a", "x"}, {"b", "y"}}, {{{0, 1, 0}, {2, 3, 1}}}},
      {"a hard break inside a link", "[a\\\nb](u)", {"a b"}, {{"a b", "u"}}, {{{0, 3, 0}}}},
      {"a link in a quote is shifted past the prefix", "> x [a](u)", {"> x a"}, {{"a", "u"}}, {{{4, 5, 0}}}},
      {"a bare URL is a link", "see https://x.com.", {"see https://x.com."}, {{"https://x.com", "https://x.com"}},
       {{{4, 17, 0}}}},
      {"an image inside a link is its text", "[![logo](a.png)](u)", {"[image: logo]"}, {{"[image: logo]", "u"}},
       {{{0, 13, 0}}}},
      {"a link inside an image is alt text", "![a [b](c)](d)", {"[image: a b]"}, {}, {{}}},
      {"the destination is made safe", "[a](<x\x1b]y>) [b](p\xC2\x9Bq)", {"a b"},
       {{"a", "x\xEF\xBF\xBD]y"}, {"b", "p\xEF\xBF\xBDq"}}, {{{0, 1, 0}, {2, 3, 1}}}},
      {"entities in a destination", "[a](p?x=1&amp;y=&#0;&nbsp;)", {"a"}, {{"a", "p?x=1&y=\xEF\xBF\xBD\xC2\xA0"}},
       {{{0, 1, 0}}}},
      {"links on two lines", "[a](x)\n\n[b](y)", {"a", "", "b"}, {{"a", "x"}, {"b", "y"}}, {{{0, 1, 0}}, {}, {{0, 1, 1}}}},
  };
  for (const LinkRow& row : rows) {
    const MarkdownOutput out = render(row.input);
    EXPECT_THAT(texts(out), ::testing::ElementsAreArray(row.lines)) << row.name;
    EXPECT_EQ(out.links, row.links) << row.name;
    EXPECT_EQ(out.marks, row.marks) << row.name;
  }
  const MarkdownOutput one = render("[**te**xt](page.html)");
  EXPECT_THAT(one.text.lines.at(0).spans,
              ::testing::ElementsAre(tui::Span{"te", plus(body, tui::Modifier::kBold).patch(link)},
                                     tui::Span{"xt", body.patch(link)}));
}

// Without an underlining link style two adjacent links need no space between them.
TEST(RenderMarkdown, AdjacentLinksWithoutUnderline) {
  MarkdownStyles styles = markdown_styles(theme());
  styles.link = tui::Style{};
  styles.link.fg = tui::Color::rgb(1, 2, 3);
  const MarkdownOutput out = render_markdown_styled("[a](x)[b](y)", styles, std::nullopt, false);
  EXPECT_THAT(texts(out), ::testing::ElementsAre("ab"));
  EXPECT_EQ(out.marks, (std::vector<std::vector<LinkMark>>{{{0, 1, 0}, {1, 2, 1}}}));
}

TEST(RenderMarkdown, Limits) {
  const auto parsed = [](const MarkdownOutput& out) { return texts(out).at(0).starts_with("b"); };
  std::string text = "**b**";
  text += std::string(kMarkdownMaxBytes - text.size(), 'x');
  EXPECT_TRUE(parsed(render(text))) << "exactly at the byte limit";
  text += "x";
  EXPECT_FALSE(parsed(render(text))) << "one byte over";
  EXPECT_EQ(texts(render(text)).at(0).substr(0, 6), "**b**x");

  std::string lines = "**b**\n";
  for (std::size_t i = 1; i < kMarkdownMaxLines; ++i) lines += "x\n";
  EXPECT_TRUE(parsed(render(lines))) << "4,000 lines with a trailing line feed";
  EXPECT_FALSE(parsed(render(lines + "x"))) << "a 4,001st line";
  const MarkdownOutput plain = render(lines + "\x1b" "x");
  EXPECT_EQ(plain.text.lines.size(), kMarkdownMaxLines + 1);
  EXPECT_EQ(plain.marks.size(), plain.text.lines.size());
  EXPECT_EQ(plain.text.lines.back().spans.at(0), (tui::Span{"\xEF\xBF\xBDx", token(ThemeToken::body)}));
}

TEST(RenderMarkdown, PlainText) {
  const tui::Style body = token(ThemeToken::body);
  struct PlainRow {
    std::string input;
    std::vector<std::string> lines;
  };
  const std::vector<PlainRow> rows = {
      {"", {}}, {"a", {"a"}}, {"a\n", {"a"}}, {"a\n\nb", {"a", "", "b"}}, {"a\r\nb", {"a\xEF\xBF\xBD", "b"}},
      {"# not parsed", {"# not parsed"}},
  };
  for (const PlainRow& row : rows) {
    const MarkdownOutput out = render_plain_text(row.input, theme());
    EXPECT_THAT(texts(out), ::testing::ElementsAreArray(row.lines)) << row.input;
    EXPECT_EQ(out.marks.size(), out.text.lines.size());
    EXPECT_TRUE(out.links.empty());
    for (const tui::Line& line : out.text.lines) EXPECT_EQ(line.spans.at(0).style, body);
  }
  EXPECT_EQ(render_plain_markdown_for_inflight("a\nb", theme()), render_plain_text("a\nb", theme()));
}

TEST(RenderMarkdown, EntryPoints) {
  const std::string table = "| a | b |\n|---|---|\n| long text | x |";
  EXPECT_EQ(render_markdown_with_math(table, theme(), true), render(table).text);
  EXPECT_EQ(render_markdown_for_width_with_math(table, theme(), 12, true), render(table, 12).text);
  EXPECT_NE(render(table, 12).text, render(table).text);
  EXPECT_EQ(render_markdown_for_width_without_comments_with_math("a <!-- x --> b", theme(), 80, true),
            render("a  b", 80).text);
}

TEST(RenderMarkdown, DeepNestingRendersWithoutRecursion) {
  const MarkdownOutput quotes = render(repeated("> ", 100'000) + "x");
  ASSERT_EQ(quotes.text.lines.size(), 1u);
  EXPECT_EQ(quotes.text.lines[0].spans[0].content.size(), 200'000u);

  std::string list;
  for (std::size_t depth = 0; depth < 300; ++depth) list += std::string(2 * depth, ' ') + "- x\n";
  const MarkdownOutput items = render(list);
  ASSERT_EQ(items.text.lines.size(), 300u);
  EXPECT_EQ(line_text(items.text.lines.back()), std::string(2 * 299, ' ') + "\xE2\x80\xA2 x");
}

// A streamed reply is rendered again at every byte: each cut must give a sound output.
TEST(RenderMarkdown, EveryPrefixOfAReplyRenders) {
  const std::string reply =
      "# Plan &amp; notes\n\nSee [the docs](https://x.com/a?b=1&amp;c) and https://y.org/z.\n\n"
      "> quoted **bold *both*** ~~gone~~\n>\n> - [x] task `#00ff00` $x^2$ costs $5\n\n"
      "| Name | Value |\n|------|-------|\n| [a](u) | `x` |\n| b\n\n"
      "1. one\n2. two ![alt *t*](i.png)\n\n```py\nprint(1)\n\tx\n```\n\nfoot[^n] &#x1F600; <b>h</b>\n\n"
      "[^n]: the note\n    more\n\n---\n\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x91\x8D";
  for (std::size_t cut = 0; cut <= reply.size(); ++cut) {
    const MarkdownOutput out = render(reply.substr(0, cut), 30);
    ASSERT_EQ(out.marks.size(), out.text.lines.size()) << cut;
    for (std::size_t i = 0; i < out.text.lines.size(); ++i) {
      const std::size_t chars = out.text.lines[i].char_count();
      for (const LinkMark& mark : out.marks[i]) {
        EXPECT_LT(mark.start, mark.end) << cut;
        EXPECT_LE(mark.end, chars) << cut;
        EXPECT_LT(mark.link, out.links.size()) << cut;
      }
    }
  }
  const MarkdownOutput whole = render(reply, 30);
  EXPECT_EQ(whole.links.size(), 3u);
}

// ---- the end of the input inside a construct, as a cut event list leaves it ----

MdEvent start(MdTag tag, std::string text = {}, bool flag = false) {
  MdEvent e;
  e.kind = MdEventKind::Start;
  e.tag = tag;
  e.text = std::move(text);
  e.flag = flag;
  return e;
}
MdEvent end(MdTag tag) {
  MdEvent e;
  e.kind = MdEventKind::End;
  e.tag = tag;
  return e;
}
MdEvent text(std::string s) {
  MdEvent e;
  e.text = std::move(s);
  return e;
}

TEST(RenderMarkdown, WhatIsOpenAtTheEnd) {
  MarkdownStyles styles = markdown_styles(theme());
  std::vector<bool> open_calls;
  styles.code = [&](std::string_view code, std::optional<std::string_view> language, bool open) {
    open_calls.push_back(open);
    tui::Line line;
    line.spans.push_back({std::string(language.value_or("-")) + ":" + std::string(code), {}});
    return std::vector<tui::Line>{line};
  };
  const auto run = [&](const std::vector<MdEvent>& events) {
    return render_markdown_events(events, styles, std::nullopt, false);
  };

  EXPECT_THAT(texts(run({start(MdTag::CodeBlock, "rs", true), text("a\nb")})), ::testing::ElementsAre("rs:a\nb"));
  EXPECT_THAT(open_calls, ::testing::ElementsAre(true));
  EXPECT_THAT(texts(run({start(MdTag::CodeBlock), text("a\n"), end(MdTag::CodeBlock)})),
              ::testing::ElementsAre("-:a\n"));
  EXPECT_THAT(open_calls, ::testing::ElementsAre(true, false));

  {
    const MarkdownOutput out = run({start(MdTag::Paragraph), start(MdTag::Strong), text("x "),
                                    start(MdTag::Image, "i.png"), text(" al ")});
    EXPECT_THAT(texts(out), ::testing::ElementsAre("x [image: al]"));
    EXPECT_EQ(out.text.lines[0].spans[1], (tui::Span{"[image: al]", token(ThemeToken::muted)}));
  }
  {
    const MarkdownOutput out = run({start(MdTag::Table), start(MdTag::TableHead), start(MdTag::TableCell),
                                    text("h1"), end(MdTag::TableCell), start(MdTag::TableCell), text("h2"),
                                    end(MdTag::TableCell), end(MdTag::TableHead), start(MdTag::TableRow),
                                    start(MdTag::TableCell), text("a"), end(MdTag::TableCell),
                                    start(MdTag::TableCell), text("b")});
    EXPECT_THAT(texts(out), ::testing::ElementsAre("h1  \xE2\x94\x82 h2 ",
                                                   repeated("\xE2\x94\x80", 4) + "\xE2\x94\xBC" + repeated("\xE2\x94\x80", 4),
                                                   "a   \xE2\x94\x82 b  "));
  }
  {
    // An open cell without spans is left out; the row's finished cells are drawn.
    const MarkdownOutput out = run({start(MdTag::Table), start(MdTag::TableRow), start(MdTag::TableCell),
                                    text("a"), end(MdTag::TableCell), start(MdTag::TableCell)});
    EXPECT_THAT(texts(out), ::testing::ElementsAre("a  "));
  }
  EXPECT_THAT(texts(run({start(MdTag::Paragraph), text("unfinished")})), ::testing::ElementsAre("unfinished"));
  // Ends without starts change nothing and never go below zero.
  EXPECT_THAT(texts(run({end(MdTag::BlockQuote), end(MdTag::Strong), end(MdTag::List), start(MdTag::Paragraph),
                         text("x"), end(MdTag::Paragraph)})),
              ::testing::ElementsAre("x"));
}

// ---- the output record's operations ----

tui::Line line_of(std::string text) {
  tui::Line line;
  line.spans.push_back({std::move(text), {}});
  return line;
}

TEST(MarkdownOutputOps, MakeCutsOrPadsMarks) {
  tui::Text two{{line_of("a"), line_of("b")}};
  EXPECT_EQ(MarkdownOutput::make(two, {}, {}).marks.size(), 2u);
  EXPECT_EQ(MarkdownOutput::make(two, {}, {{}, {}, {{0, 1, 0}}}).marks.size(), 2u);
}

TEST(MarkdownOutputOps, AppendPrependAbsorb) {
  MarkdownOutput a = MarkdownOutput::make({{line_of("x"), line_of("y")}}, {{"l0", "u0"}, {"l1", "u1"}},
                                          {{{0, 1, 1}}, {}});
  a.prepend_line(line_of("top"));
  a.append_line(line_of("end"));
  EXPECT_THAT(texts(a), ::testing::ElementsAre("top", "x", "y", "end"));
  EXPECT_EQ(a.marks, (std::vector<std::vector<LinkMark>>{{}, {{0, 1, 1}}, {}, {}}));

  MarkdownOutput b = MarkdownOutput::make({{line_of("z")}}, {{"l2", "u2"}}, {{{0, 1, 0}}});
  a.absorb(b);
  EXPECT_THAT(texts(a), ::testing::ElementsAre("top", "x", "y", "end", "z"));
  EXPECT_EQ(a.marks.back(), (std::vector<LinkMark>{{0, 1, 2}}));
  EXPECT_EQ(a.links.back(), (MarkdownLink{"l2", "u2"}));
  EXPECT_EQ(b, MarkdownOutput{});
}

TEST(MarkdownOutputOps, PatchSpanStylesFillsOnlyMissingForegrounds) {
  MarkdownOutput out = render("plain [link](u)\n\n- item");
  const tui::Style before_link = out.text.lines[0].spans[1].style;
  tui::Style muted = token(ThemeToken::muted);
  out.patch_span_styles(muted);
  EXPECT_EQ(out.text.lines[0].spans[1].style, before_link);  // had a colour
  const tui::Span& marker = out.text.lines[2].spans[0];  // the unstyled list marker
  EXPECT_EQ(marker.style.fg, muted.fg);
  EXPECT_EQ(marker.style.add_modifier, tui::Modifier{});
}

}  // namespace
}  // namespace ow::tui_text
