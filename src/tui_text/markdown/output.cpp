#include "tui_text/markdown/output.hpp"

#include <limits>
#include <utility>

namespace ow::tui_text {

MarkdownOutput MarkdownOutput::make(tui::Text text, std::vector<MarkdownLink> links,
                                    std::vector<std::vector<LinkMark>> marks) {
  marks.resize(text.lines.size());
  MarkdownOutput out;
  out.text = std::move(text);
  out.links = std::move(links);
  out.marks = std::move(marks);
  return out;
}

void MarkdownOutput::append_line(tui::Line line) {
  text.lines.push_back(std::move(line));
  marks.emplace_back();
}

void MarkdownOutput::prepend_line(tui::Line line) {
  text.lines.insert(text.lines.begin(), std::move(line));
  marks.insert(marks.begin(), std::vector<LinkMark>{});
}

void MarkdownOutput::absorb(MarkdownOutput& other) {
  const std::size_t shift = links.size();
  for (std::vector<LinkMark>& line_marks : other.marks) {
    for (LinkMark& mark : line_marks) {
      mark.link = mark.link > std::numeric_limits<std::size_t>::max() - shift ? std::numeric_limits<std::size_t>::max()
                                                                              : mark.link + shift;
    }
  }
  // A record built by hand may hold fewer mark lists than lines; keep one list per line.
  other.marks.resize(other.text.lines.size());
  marks.resize(text.lines.size());
  for (tui::Line& line : other.text.lines) text.lines.push_back(std::move(line));
  for (std::vector<LinkMark>& line_marks : other.marks) marks.push_back(std::move(line_marks));
  for (MarkdownLink& link : other.links) links.push_back(std::move(link));
  other = MarkdownOutput{};
}

void MarkdownOutput::patch_span_styles(const tui::Style& style) {
  if (!style.fg) return;
  for (tui::Line& line : text.lines) {
    for (tui::Span& span : line.spans) {
      if (!span.style.fg) span.style.fg = style.fg;
    }
  }
}

}  // namespace ow::tui_text
