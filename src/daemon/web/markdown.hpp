// HTML to markdown for web_fetch: gumbo parses the page as a browser would, and this writer
// emits headings, paragraphs, emphasis, inline code and fenced `pre` blocks, nested ordered and
// unordered lists, links and images with their targets as written, block quotes, pipe tables
// and hard line breaks. Scripts, styles, noscript, templates and comments are dropped, and
// white space collapses outside `pre`. The rules are fixed; nothing here is configurable.
#pragma once

#include <string>
#include <string_view>

namespace ow::daemon::web {

// `html` must be valid UTF-8.
std::string html_to_markdown(std::string_view html);

}  // namespace ow::daemon::web
