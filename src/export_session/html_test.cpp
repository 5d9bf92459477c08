#include "export_session/html.hpp"

#include <gtest/gtest.h>

namespace ow::export_session {
namespace {

TEST(ExportHtml, EscapesTheFiveCharacters) {
  EXPECT_EQ(escape_html("&<>\"'a"), "&amp;&lt;&gt;&quot;&#39;a");
  EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
  EXPECT_EQ(escape_html("line\n  two"), "line\n  two");
}

TEST(ExportHtml, LinkTargets) {
  struct Row {
    const char* destination;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"https://example.com/a?b=1", "https://example.com/a?b=1"},
      {"HTTPS://EXAMPLE.COM", "HTTPS://EXAMPLE.COM"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"#section-2", "#section-2"},
      {"\u200Bhttps://example.com", "https://example.com"},
      {"\uFEFF\u200D\u200C#top", "#top"},
      {"javascript:alert(1)", std::nullopt},
      {"JaVaScRiPt:alert(1)", std::nullopt},
      {"data:text/html,x", std::nullopt},
      {"relative/path", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://example.com/\t", std::nullopt},
      {"https://example.com/\u00A0", std::nullopt},
      {"https://example.com/\u3000", std::nullopt},
      {"java\nscript:alert(1)", std::nullopt},
      {"https://example.com/\x7f", std::nullopt},
      {"https://example.com/\u0085", std::nullopt},
      {"x\u200Bhttps://a", std::nullopt},   // only leading zero-width characters are dropped
  };
  for (const Row& r : rows) EXPECT_EQ(safe_link_target(r.destination), r.expected) << r.destination;
}

TEST(ExportHtml, MarkdownElements) {
  struct Row {
    const char* name;
    const char* markdown;
    const char* html;
  };
  const Row rows[] = {
      {"empty", "", ""},
      {"paragraph and emphasis", "a *b* **c** ~~d~~", "<p>a <em>b</em> <strong>c</strong> <del>d</del></p>"},
      {"heading", "### Title", "<h3>Title</h3>"},
      {"script element is text", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;\n"},
      {"inline raw html is text", "a <b onclick=\"x\">b</b>",
       "<p>a &lt;b onclick=&quot;x&quot;&gt;b&lt;/b&gt;</p>"},
      {"html block is text", "<div>\nhi\n</div>", "&lt;div&gt;\nhi\n&lt;/div&gt;\n"},
      {"javascript link", "[x](javascript:alert(1))", "<p><span class=\"unsafe-link\">x</span></p>"},
      {"capital javascript link", "[x](JAVASCRIPT:alert(1))", "<p><span class=\"unsafe-link\">x</span></p>"},
      {"entity-encoded javascript link", "[x](&#106;avascript:alert(1))", "<p><span class=\"unsafe-link\">x</span></p>"},
      {"capital https link", "[x](HTTPS://example.com)", "<p><a href=\"HTTPS://example.com\">x</a></p>"},
      {"link with entity", "[x](https://a.example/?a=1&amp;b=2)", "<p><a href=\"https://a.example/?a=1&amp;b=2\">x</a></p>"},
      {"fragment link", "[top](#top)", "<p><a href=\"#top\">top</a></p>"},
      {"link text escaped", "[<i>](https://a.example)", "<p><a href=\"https://a.example\">&lt;i&gt;</a></p>"},
      {"autolink", "<https://a.example>", "<p><a href=\"https://a.example\">https://a.example</a></p>"},
      {"image with https source", "![a cat](https://a.example/c.png)",
       "<p><span class=\"image-alt\">a cat</span> <a href=\"https://a.example/c.png\">(image source)</a></p>"},
      {"image with fragment source", "![alt](#x)", "<p><span class=\"image-alt\">alt</span></p>"},
      {"image with capital scheme", "![alt](HTTPS://a.example/c.png)", "<p><span class=\"image-alt\">alt</span></p>"},
      {"image with javascript source", "![alt](javascript:alert(1))", "<p><span class=\"image-alt\">alt</span></p>"},
      {"nested image", "![a ![b](https://b.example) c](https://a.example)",
       "<p><span class=\"image-alt\">a <span class=\"image-alt\">b</span> c</span> <a "
       "href=\"https://a.example\">(image source)</a></p>"},
      {"fenced code with two-word info", "```rust ignore\nfn main() {}\n```",
       "<pre><code class=\"language-rust ignore\">fn main() {}\n</code></pre>"},
      {"fenced code escapes", "```\n<b>&</b>\n```", "<pre><code>&lt;b&gt;&amp;&lt;/b&gt;\n</code></pre>"},
      {"fenced code info escaped", "```a\"b\nx\n```", "<pre><code class=\"language-a&quot;b\">x\n</code></pre>"},
      {"indented code", "    x < y\n", "<pre><code>x &lt; y\n</code></pre>"},
      {"inline code without element", "use `a<b>` here", "<p>use a&lt;b&gt; here</p>"},
      {"ordered list from 1", "1. one\n2. two", "<ol start=\"1\"><li>one</li><li>two</li></ol>"},
      {"ordered list from 3", "3. three", "<ol start=\"3\"><li>three</li></ol>"},
      {"bullet list", "- a\n- b", "<ul><li>a</li><li>b</li></ul>"},
      {"task list", "- [ ] todo\n- [x] done", "<ul><li>\u2610 todo</li><li>\u2611 done</li></ul>"},
      {"block quote", "> quoted", "<blockquote><p>quoted</p></blockquote>"},
      {"hard and soft breaks", "a  \nb\nc", "<p>a<br>b\nc</p>"},
      {"thematic break", "a\n\n---\n\nb", "<p>a</p><hr><p>b</p>"},
      {"entity decoded then escaped", "&amp; &lt; &copy;", "<p>&amp; &lt; \u00A9</p>"},
      {"table", "| a | b |\n|:--|--:|\n| 1 | 2 |",
       "<div class=\"table-scroll\"><table><thead><tr><th scope=\"col\">a</th><th scope=\"col\">b</th></tr></thead>"
       "<tbody><tr><td>1</td><td>2</td></tr></tbody></table></div>"},
      {"table with only a head row", "| a |\n|---|",
       "<div class=\"table-scroll\"><table><thead><tr><th scope=\"col\">a</th></tr></thead><tbody></tbody></table>"
       "</div>"},
      {"no math", "$x$", "<p>$x$</p>"},
      // Without footnotes "[^1]: b" defines a link reference, whose destination is refused.
      {"no footnotes", "a[^1]\n\n[^1]: b", "<p>a<span class=\"unsafe-link\">^1</span></p>"},
  };
  for (const Row& r : rows) EXPECT_EQ(markdown_to_html(r.markdown), r.html) << r.name;
}

TEST(ExportHtml, MarkdownNeverPassesAnElementThrough) {
  // Odd inputs: NUL bytes, unterminated constructs, invalid UTF-8.
  const std::string inputs[] = {std::string("a\0b<script>", 11), "<scr<script>ipt>", "[a](<javascript:x>)",
                                "\xFF\xFE<img src=x onerror=alert(1)>", "<!-- x --><svg/onload=alert(1)>"};
  for (const std::string& in : inputs) {
    const std::string out = markdown_to_html(in);
    EXPECT_EQ(out.find("<script"), std::string::npos) << out;
    EXPECT_EQ(out.find("<img"), std::string::npos) << out;
    EXPECT_EQ(out.find("<svg"), std::string::npos) << out;
    EXPECT_EQ(out.find("<!--"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace ow::export_session
