// Rendered markdown: styled lines, the links they show, and per line the marks that say which
// characters show which link.
#pragma once

#include <string>
#include <vector>

#include "tui_kit/style.hpp"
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

  // The record with `marks` cut or padded with empty lists to one per line.
  static MarkdownOutput make(tui::Text text, std::vector<MarkdownLink> links,
                             std::vector<std::vector<LinkMark>> marks);

  void append_line(tui::Line line);
  // The marks of the lines below keep their link indexes.
  void prepend_line(tui::Line line);
  // Appends `other`'s lines, marks and links, its marks renumbered past this output's links;
  // `other` is left empty. Cards build one body from several rendered blocks this way.
  void absorb(MarkdownOutput& other);
  // Every span without a foreground colour gets `style`'s; nothing else changes.
  void patch_span_styles(const tui::Style& style);

  friend bool operator==(const MarkdownOutput&, const MarkdownOutput&) = default;
};

}  // namespace ow::tui_text
