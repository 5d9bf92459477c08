#include "tui_text/code/code.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "tui_text/code/plain_code.hpp"
#include "tui_text/theme_testing.hpp"

namespace ow::tui_text {
namespace {

using tui_theme::ThemeToken;

using test_support::theme;

constexpr std::pair<ThemeToken, std::string_view> kCodeTokens[] = {
    {ThemeToken::code_keyword, "keyword"},   {ThemeToken::code_string, "string"},
    {ThemeToken::code_comment, "comment"},   {ThemeToken::code_literal, "literal"},
    {ThemeToken::code_type, "type"},         {ThemeToken::code_function, "function"},
    {ThemeToken::code_operator, "operator"}, {ThemeToken::code_number, "number"},
    {ThemeToken::code_punctuation, "punctuation"},
};

// The default theme with a colour of its own for every code token, so that a span's style
// names its token.
const tui_theme::Theme& marked_theme() {
  static const tui_theme::Theme t = [] {
    tui_theme::Theme m = theme();
    std::uint8_t n = 1;
    for (const auto& [token, name] : kCodeTokens) {
      m.styles[static_cast<std::size_t>(token)] = {tui::Color::rgb(n, n, n), std::nullopt, {}};
      ++n;
    }
    return m;
  }();
  return t;
}

std::string_view token_name(const tui::Style& style) {
  for (const auto& [token, name] : kCodeTokens) {
    if (marked_theme().to_style(token) == style) return name;
  }
  return style == marked_theme().to_style(ThemeToken::body) ? "body" : "?";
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

// "text:token" for every span that is not `body`, across all lines.
std::vector<std::string> coloured(const std::vector<tui::Line>& lines) {
  std::vector<std::string> out;
  for (const tui::Line& line : lines) {
    for (const tui::Span& span : line.spans) {
      const std::string_view name = token_name(span.style);
      if (name != "body") out.push_back(span.content + ":" + std::string(name));
    }
  }
  return out;
}

bool any_coloured(const std::vector<tui::Line>& lines) { return !coloured(lines).empty(); }

TEST(PlainCode, Lines) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"", {}},
      {"x\n", {"x"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\x1b", {"a\xEF\xBF\xBD", "b\xEF\xBF\xBD"}},
  };
  for (const auto& [text, lines] : rows) {
    EXPECT_THAT(texts(render_plain_code(text, theme())), ::testing::ElementsAreArray(lines)) << text;
    EXPECT_THAT(texts(render_code(text, "rs", theme())), ::testing::ElementsAreArray(lines)) << text;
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

TEST(CodeHighlight, ClassifyScope) {
  const std::vector<std::pair<std::string_view, ThemeToken>> rows = {
      {"keyword.operator.assignment", ThemeToken::code_operator},
      {"meta.delimiter", ThemeToken::code_operator},
      {"keyword.control.loop", ThemeToken::code_keyword},
      {"keyword", ThemeToken::code_keyword},
      {"keywords", ThemeToken::body},
      {"entity.name.type.class", ThemeToken::code_type},
      {"support.type", ThemeToken::code_type},
      {"storage.type.rust", ThemeToken::code_type},
      {"entity.name", ThemeToken::body},
      {"entity.name.function", ThemeToken::code_function},
      {"meta.function-call.python", ThemeToken::code_function},
      {"constant.numeric.integer", ThemeToken::code_number},
      {"constant.language", ThemeToken::code_literal},
      {"constant.character.escape", ThemeToken::code_literal},
      {"constant.other", ThemeToken::body},
      {"string.quoted.double", ThemeToken::code_string},
      {"comment.line", ThemeToken::code_comment},
      {"punctuation.separator", ThemeToken::code_punctuation},
      {"variable.parameter", ThemeToken::body},
      {"", ThemeToken::body},
  };
  for (const auto& [scope, token] : rows) EXPECT_EQ(classify_scope(scope), token) << scope;

  const std::vector<std::pair<std::string_view, std::optional<ScopeId>>> captures = {
      {"keyword", ScopeId::keyword},          {"keyword.return", ScopeId::keyword},
      {"keyword.operator", ScopeId::keyword_operator}, {"operator", ScopeId::keyword_operator},
      {"function.method.builtin", ScopeId::function}, {"method.call", ScopeId::function},
      {"type.builtin", ScopeId::type},        {"constructor", ScopeId::type},
      {"number", ScopeId::numeric},           {"constant.builtin", ScopeId::language_constant},
      {"boolean", ScopeId::language_constant}, {"escape", ScopeId::character},
      {"character.special", ScopeId::character}, {"string.special.symbol", ScopeId::string},
      {"comment.documentation", ScopeId::comment}, {"punctuation.bracket", ScopeId::punctuation},
      {"constant", ScopeId::none},            {"variable", ScopeId::none},
      {"embedded", ScopeId::none},            {"spell", std::nullopt},
      {"__name__", std::nullopt},
  };
  for (const auto& [capture, scope] : captures) EXPECT_EQ(capture_scope(capture), scope) << capture;
}

TEST(CodeHighlight, FindSyntax) {
  const auto name = [](std::optional<std::string_view> tag) -> std::string {
    const HighlightSyntax* syntax = find_syntax(tag);
    return syntax ? std::string(syntax_name(*syntax)) : "plain";
  };
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> rows = {
      {{"rs", "rust", "Rust", "RUST", "main.rs"}, "rust"},
      {{"py", "python", "Python3"}, "python"},
      {{"ts", "typescript", "TypeScript"}, "typescript"},
      {{"js", "javascript", "jsx", "node"}, "javascript"},
      {{"go", "golang"}, "go"},
      {{"cpp", "c++", "C++", "hpp"}, "cpp"},
      {{"cs", "csharp", "c#"}, "c-sharp"},
      {{"sh", "bash", "shell", "zsh"}, "bash"},
      {{"rust ignore", "erlang", "erl", "json", "yaml", "", "text", "nosuch"}, "plain"},
  };
  for (const auto& [tags, expected] : rows) {
    for (const std::string_view tag : tags) EXPECT_EQ(name(tag), expected) << tag;
  }
  EXPECT_EQ(name(std::nullopt), "plain");

  const std::string code = "fn main() { let x = \"s\"; } // c\n";
  EXPECT_TRUE(any_coloured(render_code(code, "rs", marked_theme())));
  EXPECT_EQ(render_code(code, "rs", marked_theme()), render_code(code, "rust", marked_theme()));
  for (const std::string_view tag : {"nosuch", "rust ignore"}) {
    for (const tui::Line& line : render_code(code, tag, theme())) {
      for (const tui::Span& span : line.spans) EXPECT_EQ(span.style, theme().to_style(ThemeToken::body)) << tag;
    }
  }
}

// A grammar bump that brings a predicate we do not evaluate shows up here.
TEST(CodeHighlight, EveryBundledQueryCompiles) {
  const std::vector<SyntaxReport> reports = syntax_reports();
  EXPECT_EQ(reports.size(), 17u);
  for (const SyntaxReport& report : reports) {
    EXPECT_TRUE(report.compiled) << report.name << ": " << report.error;
    // The four grammars' `#is-not? local` holds everywhere (no locals are kept): not skipped.
    EXPECT_EQ(report.skipped_predicates, std::vector<std::string>{}) << report.name;
  }
}

TEST(CodeHighlight, Grammars) {
  struct Row {
    std::string_view tag;
    std::string_view code;
    std::vector<std::string> expected;  // among the coloured spans
  };
  const std::vector<Row> rows = {
      {"rust", "// note\nfn add(a: i32) -> i32 { let s = \"hi\"; a + 42 }\n",
       {"// note:comment", "fn:keyword", "add:function", "\"hi\":string", "42:literal", "i32:type"}},
      {"python", "# note\ndef add(a):\n    return a + 42 + len(\"hi\")\n",
       {"# note:comment", "def:keyword", "add:function", "\"hi\":string", "42:number", "+:operator", "len:function"}},
      {"javascript", "// note\nfunction add(a) { return a + 42 + f(\"hi\"); }\n",
       {"// note:comment", "function:keyword", "add:function", "\"hi\":string", "42:number", "f:function"}},
      {"typescript", "// note\nfunction add(a: number): number { return a + 42 + f(\"hi\"); }\n",
       {"// note:comment", "function:keyword", "add:function", "\"hi\":string", "42:number", "number:type"}},
      {"tsx", "// note\nfunction add(a: number) { return <b>{a + 42 + f(\"hi\")}</b>; }\n",
       {"// note:comment", "function:keyword", "add:function", "\"hi\":string", "42:number", "number:type"}},
      {"go", "// note\nfunc add(a int) int { return a + 42 + len(\"hi\") }\n",
       {"// note:comment", "func:keyword", "add:function", "\"hi\":string", "42:number", "len:function"}},
      {"c", "/* note */\nint add(int a) { return a + 42 + f(\"hi\"); }\n",
       {"/* note */:comment", "return:keyword", "add:function", "\"hi\":string", "42:number", "int:type"}},
      {"cpp", "// note\nint add(int a) { return a + 42 + f(\"hi\"); }\n",
       {"// note:comment", "return:keyword", "add:function", "\"hi\":string", "42:number", "int:type"}},
      {"java", "// note\nclass A { int add(int a) { return a + 42 + f(\"hi\"); } }\n",
       {"// note:comment", "class:keyword", "add:function", "\"hi\":string", "42:number", "A:type"}},
      {"ruby", "# note\ndef add(a)\n  a + 42 + f(\"hi\")\nend\n",
       {"# note:comment", "def:keyword", "add:function", "\"hi\":string", "42:number", "end:keyword"}},
      {"bash", "# note\nadd() { if true; then echo \"hi\" 2>/dev/null; fi; }\n",
       {"# note:comment", "if:keyword", "add:function", "\"hi\":string", "2:number", "echo:function"}},
      {"elixir", "# note\ndef add(a), do: a + 42 + f(\"hi\")\n",
       {"# note:comment", "def:keyword", "add:function", "\"hi\":string", "42:number", "f:function"}},
      {"cs", "// note\nclass A { int Add(int a) { return a + 42 + F(\"hi\"); } }\n",
       {"// note:comment", "return:keyword", "Add:function", "\"hi\":string", "42:number", "int:type"}},
      {"scala", "// note\ndef add(a: Int): Int = a + 42 + f(\"hi\")\n",
       {"// note:comment", "def:keyword", "add:function", "\"hi\":string", "42:number", "Int:type"}},
      {"swift", "// note\nfunc add(a: Int) -> Int { return a + 42 + f(\"hi\") }\n",
       {"// note:comment", "func:keyword", "add:function", "\"hi\":string", "42:number", "->:operator"}},
      {"php", "<?php\n// note\nfunction add($a) { return $a + 42 + f(\"hi\"); }\n",
       {"// note:comment", "function:keyword", "add:function", "\"hi\":string", "42:number", "f:function"}},
      {"lua", "-- note\nlocal function add(a) return a + 42 + f(\"hi\") end\n",
       {"-- note:comment", "local:keyword", "add:function", "\"hi\":string", "42:number", "f:function"}},
  };
  for (const Row& row : rows) {
    const std::vector<std::string> got = coloured(render_code(row.code, row.tag, marked_theme()));
    for (const std::string& e : row.expected) EXPECT_THAT(got, ::testing::Contains(e)) << row.tag;
  }
}

TEST(CodeHighlight, PythonNamingRuleNeedsItsPredicate) {
  const std::vector<std::string> got = coloured(render_code("Foo = foo\n", "py", marked_theme()));
  EXPECT_THAT(got, ::testing::Contains("Foo:type"));
  EXPECT_THAT(got, ::testing::Not(::testing::Contains(::testing::StartsWith("foo:"))));
}

TEST(CodeHighlight, Limits) {
  const auto lines_of = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "let x = 1;\n";
    return text;
  };
  // One comment line padded to `size` bytes, so that only the byte count can stop it.
  const auto bytes_of = [](std::size_t size) {
    std::string text = "let x = 1; // ";
    text += std::string(size - text.size() - 1, 'c');
    return text + "\n";
  };
  struct Row {
    const char* name;
    std::string text;
    bool highlighted;
  };
  const std::vector<Row> rows = {
      {"512 lines", lines_of(512), true},
      {"513 lines", lines_of(513), false},
      {"512 lines without a final line feed", lines_of(512).substr(0, lines_of(512).size() - 1), true},
      {"65,536 bytes", bytes_of(65'536), true},
      {"65,537 bytes", bytes_of(65'537), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(exceeds_highlight_limits(row.text), !row.highlighted) << row.name;
    EXPECT_EQ(any_coloured(render_code(row.text, "rs", marked_theme())), row.highlighted) << row.name;
    const IncrementalCodeRender streamed = render_code_incremental(row.text, "rs", marked_theme(), nullptr);
    EXPECT_EQ(streamed.cache.has_value(), row.highlighted) << row.name;
    EXPECT_EQ(streamed.rendered_bytes, row.text.size()) << row.name;
  }
}

TEST(CodeHighlight, ControlsAreDefusedInTheirPiece) {
  const std::vector<tui::Line> lines = render_code("let s = \"a\x1b[31m\xC2\x9B\";\r\nx\n", "rs", marked_theme());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(coloured(lines), ::testing::Contains("\"a\xEF\xBF\xBD[31m\xEF\xBF\xBD\":string"));
  EXPECT_EQ(texts(lines)[0], "let s = \"a\xEF\xBF\xBD[31m\xEF\xBF\xBD\";\xEF\xBF\xBD");
  // A scope change inside a character never cuts it.
  const std::vector<tui::Line> wide = render_code("let \xE4\xB8\xAD = \"\xE4\xB8\xAD\";\n", "rs", marked_theme());
  ASSERT_EQ(wide.size(), 1u);
  for (const tui::Span& span : wide[0].spans) {
    EXPECT_TRUE(base::is_valid_utf8(span.content)) << span.content;
  }
}

TEST(CodeHighlight, Streaming) {
  const std::string first = "let a = 1;\nlet b";
  const IncrementalCodeRender one = render_code_incremental(first, "rs", theme(), nullptr);
  EXPECT_THAT(texts(one.lines), ::testing::ElementsAre("let a = 1;", "let b"));
  ASSERT_TRUE(one.cache);
  EXPECT_EQ(one.cache->resume_offset, 11u);
  EXPECT_EQ(one.rendered_bytes, 16u);

  const std::string second = first + " = 2;\n";
  const IncrementalCodeRender two = render_code_incremental(second, "rs", theme(), &*one.cache);
  EXPECT_THAT(texts(two.lines), ::testing::ElementsAre("let b = 2;"));
  ASSERT_TRUE(two.cache);
  EXPECT_EQ(two.cache->resume_offset, 22u);
  EXPECT_EQ(two.rendered_bytes, 11u);

  for (const std::optional<std::string_view> other : {std::optional<std::string_view>("rust"), std::optional<std::string_view>()}) {
    const IncrementalCodeRender again = render_code_incremental(second, other, theme(), &*one.cache);
    EXPECT_THAT(texts(again.lines), ::testing::ElementsAre("let a = 1;", "let b = 2;"));
    EXPECT_EQ(again.rendered_bytes, 22u);
  }
  // A text shorter than the cache's offset starts afresh.
  const IncrementalCodeRender shorter = render_code_incremental("let", "rs", theme(), &*two.cache);
  EXPECT_THAT(texts(shorter.lines), ::testing::ElementsAre("let"));
  EXPECT_EQ(shorter.rendered_bytes, 3u);

  // Without a line feed everything is rendered again each time, and the offset stays 0.
  std::optional<CodeHighlightCache> cache;
  for (const std::string_view text : {"let", "let x", "let x = 1;"}) {
    const IncrementalCodeRender r = render_code_incremental(text, "rs", theme(), cache ? &*cache : nullptr);
    EXPECT_THAT(texts(r.lines), ::testing::ElementsAre(std::string(text)));
    EXPECT_EQ(r.rendered_bytes, text.size());
    ASSERT_TRUE(r.cache);
    EXPECT_EQ(r.cache->resume_offset, 0u);
    cache = r.cache;
  }
}

// The cached tree, edited and parsed again, must colour the new lines exactly as a parse
// from scratch does, whatever the cut.
TEST(CodeHighlight, StreamingMatchesAFreshParse) {
  const std::vector<std::pair<std::string_view, std::string>> programs = {
      {"rs", "/* a\n * b */\nfn main() {\n    let s = \"x\\ny\";\n    // done\n    println!(\"{}\", s);\n}\n"},
      {"py", "def f(x):\n    \"\"\"doc\n    more\"\"\"\n    return [\n        x,\n    ]\n\nclass Foo:\n    pass\n"},
      {"nosuch", "plain\ttext\nmore\n"},
  };
  for (const auto& [tag, program] : programs) {
    std::optional<CodeHighlightCache> cache;
    for (std::size_t cut = 0; cut <= program.size(); ++cut) {
      const std::string_view text = std::string_view(program).substr(0, cut);
      const IncrementalCodeRender cached = render_code_incremental(text, tag, marked_theme(), cache ? &*cache : nullptr);
      const IncrementalCodeRender fresh = render_code_incremental(text, tag, marked_theme(), nullptr);
      ASSERT_LE(cached.lines.size(), fresh.lines.size()) << tag << " " << cut;
      const std::vector<tui::Line> tail(fresh.lines.end() - static_cast<std::ptrdiff_t>(cached.lines.size()), fresh.lines.end());
      EXPECT_EQ(cached.lines, tail) << tag << " " << cut;
      EXPECT_EQ(cached.cache->resume_offset, fresh.cache->resume_offset);
      cache = cached.cache;
    }
    // Once complete, the last call's lines end the whole rendering.
    const std::vector<tui::Line> whole = render_code(program, tag, marked_theme());
    EXPECT_EQ(texts(whole).size(), static_cast<std::size_t>(std::count(program.begin(), program.end(), '\n')));
  }
}

TEST(CodeHighlight, AnyThreadMayRender) {
  std::string program;
  for (int i = 0; i < 40; ++i) program += "fn f" + std::to_string(i) + "() -> u32 { let s = \"x\"; " + std::to_string(i) + " } // c\n";
  const std::vector<std::string_view> tags = {"rs", "py", "ts", "go", "cpp", "rb"};
  std::vector<std::vector<tui::Line>> alone;
  for (const std::string_view tag : tags) alone.push_back(render_code(program, tag, marked_theme()));
  std::vector<std::vector<std::vector<tui::Line>>> results(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 5; ++round) {
          for (const std::string_view tag : tags) results[t].push_back(render_code(program, tag, marked_theme()));
        }
      });
    }
  }
  for (const auto& result : results) {
    ASSERT_EQ(result.size(), 5 * tags.size());
    for (std::size_t i = 0; i < result.size(); ++i) EXPECT_EQ(result[i], alone[i % tags.size()]);
  }
}

}  // namespace
}  // namespace ow::tui_text

namespace ow::tui_text {
namespace {

// Input no model writes, within the limits, on which some grammars take seconds to parse or
// to query: it still comes back, as lines with the text as written.
TEST(CodeHighlight, HostileInputWithinTheLimits) {
  const std::vector<std::pair<std::string_view, std::string>> rows = {
      {"rs", std::string(65'000, '(')},
      {"js", std::string(65'000, '"')},
      {"py", std::string(65'000, '{')},
  };
  for (const auto& [tag, input] : rows) {
    EXPECT_THAT(texts(render_code(input, tag, theme())), ::testing::ElementsAre(input)) << tag;
    // Streaming on: the block is still rendered line by line.
    const IncrementalCodeRender first = render_code_incremental(input + "\n", tag, theme(), nullptr);
    ASSERT_TRUE(first.cache) << tag;
    const IncrementalCodeRender next = render_code_incremental(input + "\nx\n", tag, theme(), &*first.cache);
    EXPECT_THAT(texts(next.lines), ::testing::ElementsAre("x")) << tag;
  }
}

}  // namespace
}  // namespace ow::tui_text
