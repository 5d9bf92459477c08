// web_fetch's conversion of a 1 MiB HTML page (headings, paragraphs with emphasis and links,
// nested lists, a table, code blocks and scripts) to markdown: the parse and the writer together.
#include <benchmark/benchmark.h>

#include <string>

#include "daemon/web/markdown.hpp"

namespace {

std::string one_mib_page() {
  const std::string section =
      "<h2>Section heading</h2><p>Some <em>emphasised</em> and <strong>strong</strong> words with a "
      "<a href=\"/docs/page?x=1\">link</a>, <code>inline code</code> and an image "
      "<img src=\"/i.png\" alt=\"picture\">.</p>"
      "<ul><li>first item<ul><li>nested one</li><li>nested two</li></ul></li><li>second item</li></ul>"
      "<ol><li>step</li><li>step</li></ol>"
      "<table><tr><th>key</th><th>value</th></tr><tr><td>a</td><td>1</td></tr><tr><td>b</td><td>2</td></tr></table>"
      "<pre><code>int main() {\n  return 0;\n}\n</code></pre><blockquote><p>quoted text</p></blockquote>"
      "<script>var ignored = 1;</script><div>  loose   text <br> after a break  </div>\n";
  std::string page = "<!DOCTYPE html><html><head><title>Bench</title><style>p{}</style></head><body>";
  while (page.size() < 1024 * 1024) page += section;
  return page + "</body></html>";
}

void BM_HtmlToMarkdown1MiB(benchmark::State& state) {
  const std::string page = one_mib_page();
  for (auto _ : state) benchmark::DoNotOptimize(ow::daemon::web::html_to_markdown(page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_HtmlToMarkdown1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
