#include "tui_text/math_unicode/math_unicode.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tui_text/math_unicode/latex.hpp"

namespace ow::tui_text {
namespace {

using std::nullopt;

TEST(Latex, Conversions) {
  struct Row {
    std::string_view input;
    std::optional<std::string_view> output;  // nothing: the conversion fails
  };
  const std::vector<Row> rows = {
      {"\\alpha + \\beta = \\gamma", "\u03B1 + \u03B2 = \u03B3"},
      {"x^2 + y_1", "x\u00B2 + y\u2081"},
      {"x^{n+1}", "x\u207F\u207A\u00B9"},
      {"x^{-1}", "x\u207B\u00B9"},
      {"a_{ij}", "a\u1D62\u2C7C"},
      {"x^2^3", "x\u00B2\u00B3"},
      {"e^{i\\pi}", nullopt},
      {"x^Q", nullopt},
      {"x^ 2", nullopt},
      {"x^{}", nullopt},
      {"x^", nullopt},
      {"\\frac{1}{2}", "1\u20442"},
      {"\\frac12", "1\u20442"},
      {"\\frac{\\pi}{2}", "\u03C0\u20442"},
      {"\\frac{a+b}{2}", nullopt},
      {"\\frac{ab}{c}", nullopt},
      {"\\frac{{a+b}}{2}", "a+b\u20442"},
      {"\\frac{\\frac{1}{2}}{3}", nullopt},
      {"\\frac{{\\frac{1}{2}}}{3}", nullopt},
      {"\\frac{\\{}{2}", nullopt},
      {"\\sqrt{\\frac{a}{b}}", "\u221A(a\u2044b)"},
      {"\\sqrt{2}", "\u221A2"},
      {"\\sqrt{x+1}", "\u221A(x+1)"},
      {"\\sqrt{}", "\u221A()"},
      {"\\sqrt 2", nullopt},
      {"\\sqrt[3]{x}", nullopt},
      {"\\mathbb{R}", "\u211D"},
      {"\\mathbb{A}", "\U0001D538"},
      {"\\mathcal{L}", "\u2112"},
      {"\\mathcal{Z}", "\U0001D4B5"},
      {"\\mathbb{r}", nullopt},
      {"\\mathbb{RR}", nullopt},
      {"\\mathbb R", nullopt},
      {"\\hat{a}", "\u00E2"},
      {"\\check{c}", "\u010D"},
      {"\\overline{Y}", "\u0232"},
      {"\\hat{c}", nullopt},
      {"\\vec{v}", nullopt},
      {"\\dot{x}", nullopt},
      {"\\text{a b}", "a b"},
      {"\\text{if } x", "if  x"},
      {"\\text{a_1}", "a\u2081"},
      {"\\left( x \\right)", "( x )"},
      {"\\{x\\}", "{x}"},
      {"\\%", "%"},
      {"\\\\", "\\"},
      {"\\$", nullopt},
      {"\\ ", nullopt},
      {"\\", nullopt},
      {"a\\,b", "a b"},
      {"a\\!b", "ab"},
      {"a~b", "a b"},
      {"a*b", "a\u22C5b"},
      {"a/b", "a\u2044b"},
      {"f'(x)", "f\u2032(x)"},
      {"a-b", "a\u2212b"},
      {"a&b", nullopt},
      {"\u03B1+\u03B2", "\u03B1+\u03B2"},
      {"x \u2264 y", "x \u2264 y"},
      {"\u00E9", nullopt},
      {"}", nullopt},
      {"{x", nullopt},
      {"x}", nullopt},
      {"\\sin x \\quad \\ldots", "sin x    \u2026"},
      {"\\varsigma\\varphi\\Omega", "\u03C2\u03D5\u03A9"},
      {"\\dots\\cdots", "\u22EF\u22EF"},
      {"\\unknown", nullopt},
      {"  x  ", " x "},
  };
  for (const Row& row : rows) {
    const std::optional<std::string> got = convert_latex(row.input);
    if (row.output) {
      EXPECT_EQ(got, std::string(*row.output)) << row.input;
    } else {
      EXPECT_EQ(got, nullopt) << row.input;
    }
  }
}

// Groups nest without bound in the input; the reader must fail, not run out of stack.
TEST(Latex, DeepNestingFails) {
  const std::string braces = "x^" + std::string(200'000, '{');
  EXPECT_TRUE(looks_like_math(braces));
  EXPECT_EQ(substitute_math_span(braces), nullopt);
  std::string hats;
  for (int i = 0; i < 100'000; ++i) hats += "\\hat{";
  EXPECT_EQ(substitute_math_span(hats), nullopt);
  // Just within the bound a nesting still converts.
  const std::size_t depth = kMaxLatexDepth - 1;
  EXPECT_EQ(convert_latex(std::string(depth, '{') + "x" + std::string(depth, '}')), "x");
  EXPECT_EQ(convert_latex(std::string(depth + 1, '{') + "x" + std::string(depth + 1, '}')), nullopt);
}

TEST(MathUnicode, Substitute) {
  EXPECT_EQ(substitute_math_span("   "), nullopt);
  EXPECT_EQ(substitute_math_span("x"), nullopt);
  EXPECT_EQ(substitute_math_span("5 and "), nullopt);
  EXPECT_EQ(substitute_math_span("\\left"), nullopt);
  EXPECT_EQ(substitute_math_span(" x^2 "), " x\u00B2 ");
  EXPECT_EQ(substitute_math_span("e^{i\\pi}"), nullopt);
}

TEST(MathUnicode, LooksLikeMath) {
  for (const char* yes : {"\\alpha", "a\\,b", "\\!", "\\;", "\\:", "x^2", "a_b", "a~b"}) {
    EXPECT_TRUE(looks_like_math(yes)) << yes;
  }
  for (const char* no : {"", "x", "5 + 3", "\\{", "\\\\", "\\1", "a\\"}) EXPECT_FALSE(looks_like_math(no)) << no;
}

std::string show(const std::vector<MathSpan>& spans) {
  std::string out;
  for (const MathSpan& span : spans) {
    out += span.delimiter ? "[" + std::string(*span.delimiter) + "|" + std::string(span.content) + "]"
                          : "<" + std::string(span.content) + ">";
  }
  return out;
}

TEST(MathUnicode, SplitMathSpans) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"The fee is $5 and $10 later.", "<The fee is >[$|5 and ]<10 later.>"},
      {"\\$5 or $x^2$", "<\\$5 or >[$|x^2]"},
      {"\\\\$5 or $x^2$", "<\\\\>[$|5 or ]<x^2$>"},
      {"$HOME is set", "<$HOME is set>"},
      {"$a\n\nb$", "<$a\n\nb$>"},
      {"$a\nb$", "[$|a\nb]"},
      {"```\n$x^2$\n```\n", "<```\n$x^2$\n```\n>"},
      {"para\n\n    $x^2$\n", "<para\n\n    $x^2$\n>"},
      {"`$x^2$`", "<`$x^2$`>"},
      {"$a\n```\nb$", "<$a\n```\nb$>"},
      {"$$x^2$$", "[$$|x^2]"},
      {"$$$x$$", "[$$|$x]"},
      {"", "<>"},
      {"a $x$ b $$y$$", "<a >[$|x]< b >[$$|y]"},
      {"$a\\$", "[$|a\\]"},
  };
  for (const auto& [input, expected] : rows) {
    const std::vector<MathSpan> spans = split_math_spans(input);
    EXPECT_EQ(show(spans), expected) << input;
    std::string joined;
    for (const MathSpan& span : spans) {
      const std::string_view d = span.delimiter.value_or("");
      joined += std::string(d) + std::string(span.content) + std::string(d);
      // Views into the caller's text, not copies.
      if (!input.empty()) {
        EXPECT_GE(span.content.data(), input.data());
        EXPECT_LE(span.content.data() + span.content.size(), input.data() + input.size());
      }
    }
    EXPECT_EQ(joined, input);
  }
}

TEST(MathUnicode, Rewrites) {
  struct Row {
    std::string input;
    std::optional<std::string> normalized;  // nothing: unchanged
    std::optional<std::string> preserved;
  };
  const std::vector<Row> rows = {
      {"\\(x^2\\)", "$x^2$", "\\\\(x^2\\\\)"},
      {"\\[\\alpha\\]", "$$\\alpha$$", "\\\\[\\alpha\\\\]"},
      {"\\(x\\)", nullopt, "\\\\(x\\\\)"},
      {"\\\\(x^2\\)", nullopt, "\\\\(x^2\\\\)"},
      {"`\\(x^2\\)`", nullopt, nullopt},
      {"```\n\\(x^2\\)\n```", nullopt, nullopt},
      {"\\(a\n\nb^2\\)", nullopt, "\\\\(a\n\nb^2\\\\)"},
      {"a \\[x_1\\] and \\(y^2\\) b", "a $$x_1$$ and $y^2$ b", "a \\\\[x_1\\\\] and \\\\(y^2\\\\) b"},
      {"\\(x \\) \\(y^2\\)", "\\(x \\) $y^2$", "\\\\(x \\\\) \\\\(y^2\\\\)"},
      {"plain prose", nullopt, nullopt},
  };
  for (const Row& row : rows) {
    const Rewritten normalized = normalize_math_delimiters(row.input);
    EXPECT_EQ(normalized.is_changed(), row.normalized.has_value()) << row.input;
    EXPECT_EQ(normalized.view(), row.normalized.value_or(row.input)) << row.input;
    if (!normalized.is_changed()) {
      EXPECT_EQ(normalized.view().data(), row.input.data());
    }
    const Rewritten preserved = preserve_math_delimiters(row.input);
    EXPECT_EQ(preserved.is_changed(), row.preserved.has_value()) << row.input;
    EXPECT_EQ(preserved.view(), row.preserved.value_or(row.input)) << row.input;
  }
}

// An unclosed opener must not send every later opener to the end of the paragraph again.
TEST(MathUnicode, UnclosedOpenersStayLinear) {
  for (const std::string_view unit : {"\\(", "\\[", "\\(\\\\", "$$ "}) {
    std::string text;
    while (text.size() < 256 * 1024) text += unit;
    EXPECT_FALSE(normalize_math_delimiters(text).is_changed()) << unit;
    EXPECT_LE(split_math_spans(text).size(), text.size()) << unit;
  }
}

// ---- the steps as written, one search per opener, to hold the faster forms to ----

std::vector<MathSpan> plain_split(std::string_view text) {
  const CodeMask mask = mask_code_regions(text);
  std::vector<MathSpan> spans;
  std::size_t p = 0;
  std::size_t last = 0;
  while (p < text.size()) {
    if (!mask[p] && text[p] == '$') {
      std::size_t k = 0;
      while (k < p && text[p - 1 - k] == '\\') ++k;
      if (k % 2 == 0) {
        const std::string_view d = p + 1 < text.size() && text[p + 1] == '$' ? "$$" : "$";
        if (const auto q = find_closing_delimiter(text, p + d.size(), d, mask)) {
          if (p > last) spans.push_back({nullopt, text.substr(last, p - last)});
          spans.push_back({d, text.substr(p + d.size(), *q - p - d.size())});
          p = *q + d.size();
          last = p;
        } else {
          p += d.size();
        }
        continue;
      }
    }
    ++p;  // the alphabet below is ASCII
  }
  if (last < text.size()) spans.push_back({nullopt, text.substr(last)});
  if (spans.empty()) spans.push_back({nullopt, text});
  return spans;
}

std::string plain_normalize(std::string_view text) {
  const CodeMask mask = mask_code_regions(text);
  std::string out;
  std::size_t p = 0;
  std::size_t last = 0;
  while (p < text.size()) {
    if (mask[p]) {
      ++p;
      continue;
    }
    const std::string_view rest = text.substr(p);
    if (rest.starts_with("\\\\")) {
      p += 2;
      continue;
    }
    const bool display = rest.starts_with("\\[");
    if (!display && !rest.starts_with("\\(")) {
      ++p;
      continue;
    }
    const auto q = find_closing_delimiter(text, p + 2, display ? "\\]" : "\\)", mask);
    if (!q) {
      p += 2;
      continue;
    }
    const std::string_view content = text.substr(p + 2, *q - p - 2);
    if (looks_like_math(content)) {
      const std::string d = display ? "$$" : "$";
      out += std::string(text.substr(last, p - last)) + d + std::string(content) + d;
      last = *q + 2;
    }
    p = *q + 2;
  }
  return out + std::string(text.substr(last));
}

std::string plain_preserve(std::string_view text) {
  const CodeMask mask = mask_code_regions(text);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 1 < text.size() && !mask[i] && text[i] == '\\' && std::string_view("()[]").find(text[i + 1]) != std::string_view::npos &&
        (i == 0 || text[i - 1] != '\\')) {
      out += '\\';
    }
    out += text[i];
  }
  return out;
}

TEST(MathUnicode, AgreesWithTheStepsAsWritten) {
  const std::vector<std::string> pieces = {"$", "$$", "\\", "\\\\", "\\(", "\\)", "\\[", "\\]", "`", "``",
                                           "\n", "\n\n", "x", "^", " ", "```\n", "    ", "- "};
  std::mt19937 rng(90);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 20'000; ++round) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += pieces[pick(rng)];
    EXPECT_EQ(split_math_spans(text), plain_split(text)) << text;
    EXPECT_EQ(normalize_math_delimiters(text).view(), plain_normalize(text)) << text;
    EXPECT_EQ(preserve_math_delimiters(text).view(), plain_preserve(text)) << text;
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace ow::tui_text
