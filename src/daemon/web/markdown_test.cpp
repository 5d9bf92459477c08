#include "daemon/web/markdown.hpp"

#include <gtest/gtest.h>

namespace ow::daemon::web {
namespace {

TEST(HtmlToMarkdown, EachElementRule) {
  struct Row {
    const char* name;
    const char* html;
    const char* markdown;
  };
  const Row rows[] = {
      {"headings", "<h1>Top</h1><h3>Third  level</h3>", "# Top\n\n### Third level"},
      {"paragraphs", "<p>one</p><p>two</p>", "one\n\ntwo"},
      {"emphasis keeps spaces outside", "<p>a<em> soft </em>b <strong>bold</strong> <i>i</i> <b>b</b></p>",
       "a *soft* b **bold** *i* **b**"},
      {"inline code", "<p>run <code>make  all</code> now, <code>a`b</code></p>", "run `make all` now, ``a`b``"},
      {"pre keeps its text", "<pre>line 1\n    indented  x\n</pre>", "```\nline 1\n    indented  x\n```"},
      {"pre holding a fence", "<pre>```\nx</pre>", "````\n```\nx\n````"},
      {"unordered list", "<ul><li>a</li><li>b</li></ul>", "- a\n- b"},
      {"ordered list with start", "<ol start=\"3\"><li>c</li><li>d</li></ol>", "3. c\n4. d"},
      {"nested lists", "<ul><li>a<ol><li>x</li><li>y</li></ol></li><li>b</li></ul>", "- a\n  1. x\n  2. y\n- b"},
      {"links as written", "<p><a href=\"../up?q=1\">up  there</a> and <a>bare</a></p>", "[up there](../up?q=1) and bare"},
      {"images", "<p><img src=\"/i.png\" alt=\"a cat\"></p>", "![a cat](/i.png)"},
      {"block quote", "<blockquote><p>said</p><p>twice</p></blockquote>", "> said\n>\n> twice"},
      {"table", "<table><tr><th>k</th><th>v</th></tr><tr><td>a|b</td><td>2</td></tr></table>",
       "| k | v |\n| --- | --- |\n| a\\|b | 2 |"},
      {"ragged table rows", "<table><thead><tr><td>1</td></tr></thead><tbody><tr><td>2</td><td>3</td></tr></tbody></table>",
       "| 1 |  |\n| --- | --- |\n| 2 | 3 |"},
      {"br", "<p>one<br>two</p>", "one  \ntwo"},
      {"dropped elements",
       "<head><style>p{}</style></head><body><script>x()</script><noscript>n</noscript><template>t</template>"
       "<!-- c --><p>kept</p></body>",
       "kept"},
      {"white space collapses", "<p>\n  many\t\tspaces   here \n</p>", "many spaces here"},
      {"text beside blocks", "<div>loose <b>text</b><p>para</p>tail</div>", "loose **text**\n\npara\n\ntail"},
      {"empty document", "", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(html_to_markdown(row.html), row.markdown) << row.name;
}

}  // namespace
}  // namespace ow::daemon::web
