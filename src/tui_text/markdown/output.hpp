// Rendered markdown: styled lines, the links they show, and per line the marks that say which
// characters show which link.
#pragma once

#include <string>
#include <vector>

#include "tui_kit/text.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::tui_text {

struct MarkdownLink {
  std::string text;  // the visible link text
  std::string url;
  friend bool operator==(const MarkdownLink&, const MarkdownLink&) = default;
};

struct MarkdownOutput {
  tui::Text text;
  std::vector<MarkdownLink> links;  // in the order the links end in the source
  // One list per line of `text`; a mark's `link` indexes `links`.
  std::vector<std::vector<LinkMark>> marks;
  friend bool operator==(const MarkdownOutput&, const MarkdownOutput&) = default;
};

}  // namespace ow::tui_text
