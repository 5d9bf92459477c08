#include "tui_text/markdown/md_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "tui_text/markdown/entities.hpp"

namespace ow::tui_text {
namespace {

std::string tag_name(MdTag tag) {
  switch (tag) {
    case MdTag::Paragraph: return "p";
    case MdTag::Heading: return "h";
    case MdTag::BlockQuote: return "quote";
    case MdTag::CodeBlock: return "code";
    case MdTag::HtmlBlock: return "html";
    case MdTag::List: return "list";
    case MdTag::Item: return "item";
    case MdTag::Table: return "table";
    case MdTag::TableHead: return "head";
    case MdTag::TableRow: return "row";
    case MdTag::TableCell: return "cell";
    case MdTag::Emphasis: return "em";
    case MdTag::Strong: return "strong";
    case MdTag::Strikethrough: return "del";
    case MdTag::Link: return "a";
    case MdTag::Image: return "img";
  }
  return "?";
}

// One token per event: "+tag" and "-tag" (with a heading's level, a list's start, a code
// block's language or a link's destination), "t:" text, "c:" inline code, "m:" and "dm:"
// math, "h:" and "ih:" HTML, "fn:" footnote label, "sb", "hb", "hr", "[x]" and "[ ]".
std::string describe(const std::vector<MdEvent>& events) {
  std::string out;
  for (const MdEvent& e : events) {
    if (!out.empty()) out += ' ';
    switch (e.kind) {
      case MdEventKind::Start:
        out += "+" + tag_name(e.tag);
        if (e.tag == MdTag::Heading) out += std::to_string(e.number);
        if (e.tag == MdTag::List && e.flag) out += std::to_string(e.number);
        if (e.tag == MdTag::CodeBlock && e.flag) out += "(" + e.text + ")";
        if (e.tag == MdTag::Link || e.tag == MdTag::Image) out += "(" + e.text + ")";
        break;
      case MdEventKind::End: out += "-" + tag_name(e.tag); break;
      case MdEventKind::Text: out += "t:" + e.text; break;
      case MdEventKind::Code: out += "c:" + e.text; break;
      case MdEventKind::InlineMath: out += "m:" + e.text; break;
      case MdEventKind::DisplayMath: out += "dm:" + e.text; break;
      case MdEventKind::Html: out += "h:" + e.text; break;
      case MdEventKind::InlineHtml: out += "ih:" + e.text; break;
      case MdEventKind::FootnoteReference: out += "fn:" + e.text; break;
      case MdEventKind::SoftBreak: out += "sb"; break;
      case MdEventKind::HardBreak: out += "hb"; break;
      case MdEventKind::Rule: out += "hr"; break;
      case MdEventKind::TaskListMarker: out += e.flag ? "[x]" : "[ ]"; break;
    }
  }
  return out;
}

struct Row {
  const char* name;
  std::string input;
  std::string events;
};

TEST(MdEvents, Reshaping) {
  const std::vector<Row> rows = {
      {"a code span is one event, its line break a space", "a `b\nc` d", "+p t:a  c:b c t: d -p"},
      {"a fence's language is its whole info string", "```rust x\ncode\n```", "+code(rust x) t:code\n -code"},
      {"an empty info string gives no language", "```\nx\n```", "+code t:x\n -code"},
      {"an indented block has no language", "    x = 1\n", "+code t:x = 1\n -code"},
      {"a task marker follows its item", "- [x] done\n- [ ] todo",
       "+list +item [x] t:done -item +item [ ] t:todo -item -list"},
      {"an ordered list keeps its start", "7. a\n8. b", "+list7 +item t:a -item +item t:b -item -list"},
      {"a table head holds its cells directly", "| a | b |\n|---|---|\n| 1 | 2 |",
       "+table +head +cell t:a -cell +cell t:b -cell -head +row +cell t:1 -cell +cell t:2 -cell -row -table"},
      {"breaks", "a\\\nb\nc", "+p t:a hb t:b sb t:c -p"},
      {"NUL becomes U+FFFD", std::string("a\0b", 3), "+p t:a\xEF\xBF\xBD" "b -p"},
      {"an HTML block comes a line at a time", "<div>\nhi\n</div>", "+html h:<div>\n h:hi\n h:</div>\n -html"},
      {"inline HTML, across a line break too", "x <b>y</b> <a\nhref=\"z\">",
       "+p t:x  ih:<b> t:y ih:</b> t:  ih:<a\nhref=\"z\"> -p"},
      {"heading, quote, rule", "# T\n\n> q\n\n***", "+h1 t:T -h +quote +p t:q -p -quote hr"},
      {"emphasis, strong, strikethrough", "*a* **b** ~~c~~", "+p +em t:a -em t:  +strong t:b -strong t:  +del t:c -del -p"},
      {"an image inside a link", "[x ![i](j.png)](k)", "+p +a(k) t:x  +img(j.png) t:i -img -a -p"},
      {"entities in text", "&amp; &#0; &#x110000; &nbsp; &#xD800; &foo;",
       "+p t:& \xEF\xBF\xBD \xEF\xBF\xBD \xC2\xA0 \xEF\xBF\xBD &foo; -p"},
      {"entities in a link destination", "[a](x&amp;y&#0;&nbsp;z)", "+p +a(x&y\xEF\xBF\xBD\xC2\xA0z) t:a -a -p"},
      {"entities in an info string", "```ru&amp;st\nx\n```", "+code(ru&st) t:x\n -code"},
      {"no permissive autolinks", "see https://x.com", "+p t:see https://x.com -p"},
      // Where md4c and GFM read tables apart: an escaped pipe inside a code span is a pipe (the
      // adapter removes the backslash md4c keeps); an unescaped one stays inside the span
      // instead of cutting the cell, as md4c reads it.
      {"an escaped pipe in a code span in a cell", "| a |\n|---|\n| `x\\|y` |",
       "+table +head +cell t:a -cell -head +row +cell c:x|y -cell -row -table"},
      {"an unescaped pipe in a code span in a cell", "| a | b |\n|---|---|\n| `x|y` | 2 |",
       "+table +head +cell t:a -cell +cell t:b -cell -head +row +cell c:x|y -cell +cell t:2 -cell -row -table"},
  };
  for (const Row& row : rows) EXPECT_EQ(describe(parse_markdown_events(row.input)), row.events) << row.name;
}

TEST(MdEvents, DollarPairing) {
  const std::vector<Row> rows = {
      {"prices are no math", "costs $5 and $10 total", "+p t:costs $5 and $10 total -p"},
      {"shell variables are no math", "set $HOME and $PATH now", "+p t:set $HOME and $PATH now -p"},
      {"an opener before a space", "$ a$", "+p t:$ a$ -p"},
      {"inline math", "$x^2$", "+p m:x^2 -p"},
      {"display math", "$$x$$", "+p dm:x -p"},
      {"inside code", "`$x$`", "+p c:$x$ -p"},
      {"an escaped opener", "\\$x$ and $y$", "+p t:$x$ and  m:y -p"},
      {"a closer followed by a digit does not close", "$x$1 and $y$", "+p t:$x$1 and  m:y -p"},
      {"a blank line ends the search", "$a\n\nb$", "+p t:$a -p +p t:b$ -p"},
      {"a closer pairs with the last opener of its length", "$$a $b$$ and $a $$b$ c$",
       "+p dm:a $b t: and  m:a $$b t: c$ -p"},
      {"only the outermost pair is math", "$$x $y$ z$$", "+p dm:x $y$ z -p"},
      {"a run of three never pairs", "$$$x$$$", "+p t:$$$x$$$ -p"},
      {"a dollar inside an autolink keeps no backslash", "<https://x.com/$a>",
       "+p +a(https://x.com/$a) t:https://x.com/$a -a -p"},
      {"a dollar inside inline HTML keeps no backslash", "<b title='$a'>x</b>", "+p ih:<b title='$a'> t:x ih:</b> -p"},
      {"inside a fence", "```\n$x$ $5\n```", "+code t:$x$ $5\n -code"},
  };
  for (const Row& row : rows) EXPECT_EQ(describe(parse_markdown_events(row.input)), row.events) << row.name;
}

TEST(MdEvents, Footnotes) {
  const std::vector<Row> rows = {
      {"a reference with its definition", "Note[^1].\n\n[^1]: the note", "+p t:Note fn:1 t:. -p +p t:the note -p"},
      {"a reference without a definition stays text", "Note[^2].\n\n[^1]: the note",
       "+p t:Note[^2]. -p +p t:the note -p"},
      {"labels match ignoring ASCII case", "x[^Ab]\n\n[^aB]: y", "+p t:x fn:Ab -p +p t:y -p"},
      {"a definition right after a paragraph", "para\n[^1]: note", "+p t:para -p +p t:note -p"},
      {"indented continuation after a blank line", "[^1]: a\n\n    b\n\nc",
       "+p t:a -p +p t:b -p +p t:c -p"},
      {"a lazy continuation line", "[^1]: a\nb", "+p t:a sb t:b -p"},
      {"a definition inside a fence is code", "```\n[^1]: x\n```\nx[^1]", "+code t:[^1]: x\n -code +p t:x[^1] -p"},
      {"a reference inside code stays", "`[^1]` x[^1]\n\n[^1]: n", "+p c:[^1] t: x fn:1 -p +p t:n -p"},
      {"a reference inside inline HTML is restored", "<b>[^1]</b>\n\n[^1]: n", "+p ih:<b> fn:1 ih:</b> -p +p t:n -p"},
      {"an escaped reference", "\\[^1] x\n\n[^1]: n", "+p t:[^1] x -p +p t:n -p"},
      {"a reference whose label the parser could read as markup stays text", "x[^*a*]\n\n[^*a*]: n",
       "+p t:x[^ +em t:a -em t:] -p +p t:n -p"},
      {"a definition label with a space", "[^my note]: shown", "+p t:shown -p"},
      {"a definition in a list item shows as written", "- [^1]: x\n\n> [^2]: y\n\n- a\n\n    [^3]: z",
       "+list +item t:[^1]: x -item -list +quote +p t:[^2]: y -p -quote +list +item +p t:a -p +p t:[^3]: z -p -item -list"},
      {"control bytes the sentinels use are not taken for them", "a\x01^1\x02 b[^1]\n\n[^1]: n",
       "+p t:a\x03^1\x03 b fn:1 -p +p t:n -p"},
      {"dollars and footnotes together", "$5 a[^1] $x$\n\n[^1]: $6", "+p t:$5 a fn:1 t:  m:x -p +p t:$6 -p"},
  };
  for (const Row& row : rows) EXPECT_EQ(describe(parse_markdown_events(row.input)), row.events) << row.name;
}

// The ranges a later pass copies verbatim: code and math with their delimiters, HTML, and
// footnote references, all in the caller's offsets however the pre-passes shifted the text.
TEST(MdEvents, SourceRanges) {
  struct RangeRow {
    const char* name;
    std::string input;
    MdEventKind kind;
    std::string covered;
  };
  const std::vector<RangeRow> rows = {
      {"a code span with its backticks", "a ``x ` y`` b", MdEventKind::Code, "``x ` y``"},
      {"inline math with its dollars", "a $x^2$ b", MdEventKind::InlineMath, "$x^2$"},
      {"display math", "a $$x$$ b", MdEventKind::DisplayMath, "$$x$$"},
      {"math after escaped dollars", "$5 and $6 then $x$ b", MdEventKind::InlineMath, "$x$"},
      {"inline HTML after an escaped dollar", "$5 <b>", MdEventKind::InlineHtml, "<b>"},
      {"a footnote reference", "$5 a[^n] b\n\n[^n]: c", MdEventKind::FootnoteReference, "[^n]"},
      {"math after a footnote definition moved up", "[^n]: c\nd $x$", MdEventKind::InlineMath, "$x$"},
  };
  for (const RangeRow& row : rows) {
    const std::vector<MdEvent> events = parse_markdown_events(row.input);
    const auto found = std::find_if(events.begin(), events.end(), [&](const MdEvent& e) { return e.kind == row.kind; });
    ASSERT_NE(found, events.end()) << row.name;
    ASSERT_LE(found->end, row.input.size()) << row.name;
    EXPECT_EQ(row.input.substr(found->start, found->end - found->start), row.covered) << row.name;
  }
}

TEST(MdEvents, DeepNestingNeedsNoStack) {
  std::string quotes;
  for (int i = 0; i < 100'000; ++i) quotes += "> ";
  quotes += "x";
  const std::vector<MdEvent> events = parse_markdown_events(quotes);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const MdEvent& e) { return e.kind == MdEventKind::Start && e.tag == MdTag::BlockQuote; }),
            100'000);
}

// md4c 0.4.8 reads a byte past the end of its input after a link destination and a tab (and
// runs on through memory when that byte is ")"); the text must end where the view ends.
TEST(MdEvents, ParsingStopsAtTheEndOfTheView) {
  const std::string buffer = "[a](i\t)))))";
  const std::vector<MdEvent> events = parse_markdown_events(std::string_view(buffer).substr(0, 6));
  EXPECT_EQ(describe(events), "+p t:[a](i\t -p");
}

TEST(MdEvents, InvalidUtf8IsReadLossily) {
  EXPECT_EQ(describe(parse_markdown_events("a\xFF" "b")), "+p t:a\xEF\xBF\xBD" "b -p");
}

// ---- against python3's own readings ----

std::string run_python(const std::string& script, const std::string& input_file) {
  const std::string command = "/usr/bin/python3 " + std::string(OW_SOURCE_DIR) +
                              "/src/tui_text/markdown/testdata/" + script + " " + input_file + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  if (pclose(pipe) != 0) return {};
  return output;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

// The block tree with each leaf's flattened text, in the form markdown_it_tree.py prints.
std::vector<std::string> block_tree(const std::vector<MdEvent>& events) {
  std::vector<std::string> out;
  std::string inline_text;
  bool in_inline = false;
  const auto flush = [&] {
    if (in_inline) out.push_back("inline " + escaped(inline_text));
    inline_text.clear();
    in_inline = false;
  };
  const auto add = [&](std::string_view text) {
    inline_text += text;
    in_inline = true;
  };
  for (const MdEvent& e : events) {
    switch (e.kind) {
      case MdEventKind::Start:
      case MdEventKind::End: {
        const bool start = e.kind == MdEventKind::Start;
        switch (e.tag) {
          case MdTag::Emphasis:
          case MdTag::Strong:
          case MdTag::Strikethrough:
          case MdTag::Link:
          case MdTag::Image:
            continue;
          default:
            break;
        }
        flush();
        std::string line = (start ? "+" : "-") + tag_name(e.tag);
        if (start && e.tag == MdTag::Heading) line += " " + std::to_string(e.number);
        if (start && e.tag == MdTag::List) line += e.flag ? " ordered " + std::to_string(e.number) : " bullet";
        if (start && e.tag == MdTag::CodeBlock) line += " " + escaped(e.flag ? e.text : "");
        out.push_back(line);
        break;
      }
      case MdEventKind::Text:
      case MdEventKind::Code:
      case MdEventKind::InlineHtml:
        add(e.text);
        break;
      case MdEventKind::Html:
        out.push_back("html " + escaped(e.text));
        break;
      case MdEventKind::SoftBreak:
      case MdEventKind::HardBreak:
        add("\n");
        break;
      case MdEventKind::Rule:
        flush();
        out.push_back("hr");
        break;
      case MdEventKind::TaskListMarker:  // markdown-it's CommonMark has no task lists
        add(e.flag ? "[x] " : "[ ] ");
        break;
      default:
        add("?");
        break;
    }
  }
  flush();
  return out;
}

// A corpus of block constructs; the "$" runs and the bare URL are there to show that the
// pre-passes leave block structure and text alone.
const std::vector<std::string>& differential_corpus() {
  static const std::vector<std::string> corpus = {
      "# Heading\n\nSome *text* with `code` and a [link](http://x.com).\n",
      "Setext\n======\n\nSub\n---\n",
      "> quote\n> > nested\n> > more\n>\n> back\n",
      "- a\n- b\n  - c\n    - d\n- e\n",
      "1. one\n2. two\n\n   para in two\n3. three\n",
      "7. seven\n8. eight\n",
      "- [x] done\n- [ ] todo\n",
      "```rust\nfn main() {}\n```\n\n~~~\ntilde\n~~~\n",
      "````md\n```\ninner\n```\n````\n",
      "para\n\n    indented code\n    more\n\nafter\n",
      "- item\n\n      code in item\n",
      "| Name | Value |\n|------|-------|\n| a | 1 |\n| b | `x\\|y` |\n",
      "| h |\n|---|\n",
      "&amp; &lt; &copy; &#65; &#x263A; &nbsp;x &#0; &bogus;\n",
      "It costs $5 and $10 total; set $HOME.\n\n> $ not math $\n",
      "a  \nhard break\\\nand soft\nbreak\n",
      "<div>\nhtml block\n</div>\n\ntext <span>inline</span>\n",
      "***\n\n---\n\n___\n",
      "> - quoted list\n>   continued\n>\n> ```\n> fenced in quote\n> ```\n",
      "1) paren\n2) list\n\n* star\n+ plus\n",
      "Visit https://example.com/a_b now.\n",
      "## Closing hashes ##\n\n### Open\n",
  };
  return corpus;
}

TEST(MdEvents, BlockTreeAgreesWithMarkdownIt) {
  base::TempDir dir;
  const std::filesystem::path file = dir.path() / "corpus.txt";
  {
    std::ofstream out(file, std::ios::binary);
    for (const std::string& doc : differential_corpus()) out << doc << '\0';
  }
  const std::string output = run_python("markdown_it_tree.py", file.string());
  OW_SKIP_WITHOUT_PEER(!output.empty(), "/usr/bin/python3 with markdown-it (python3-markdown-it)");
  std::vector<std::vector<std::string>> expected(1);
  for (const std::string& line : split_lines(output)) {
    if (line == "====") {
      expected.emplace_back();
    } else {
      expected.back().push_back(line);
    }
  }
  expected.pop_back();
  ASSERT_EQ(expected.size(), differential_corpus().size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_THAT(block_tree(parse_markdown_events(differential_corpus()[i])), ::testing::ElementsAreArray(expected[i]))
        << differential_corpus()[i];
  }
}

// Every HTML5 named reference written with its ";" decodes as python3's html.unescape reads it.
TEST(Entities, AgreeWithPythonHtmlUnescape) {
  base::TempDir dir;
  const std::string output = run_python("html_entities.py", (dir.path() / "unused").string());
  OW_SKIP_WITHOUT_PEER(!output.empty(), "/usr/bin/python3");
  std::size_t count = 0;
  for (const std::string& line : split_lines(output)) {
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string name = line.substr(0, tab);
    std::string expected;
    for (std::size_t i = tab + 1; i + 1 < line.size(); i += 2) {
      expected.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
    std::string decoded;
    append_entity(decoded, "&" + name + ";");
    EXPECT_EQ(decoded, expected) << name;
    const std::vector<MdEvent> events = parse_markdown_events("&" + name + ";");
    ASSERT_EQ(events.size(), 3u) << name;
    EXPECT_EQ(events[1].text, expected) << name;
    ++count;
  }
  EXPECT_GT(count, 2000u);
}

}  // namespace
}  // namespace ow::tui_text
