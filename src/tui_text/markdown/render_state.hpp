// The renderer's working record for one call: the lines built so far, the line being built,
// the open containers and the pending link, and the buffered table. Internal to the renderer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tui_kit/color.hpp"
#include "tui_kit/text.hpp"
#include "tui_text/markdown/events.hpp"
#include "tui_text/markdown/output.hpp"
#include "tui_text/markdown/renderer.hpp"

namespace ow::tui_text {

struct CodeBlockBuf {
  std::string code;
  std::optional<std::string> language;
};

struct BufferedRow {
  std::vector<BufferedCell> cells;
  bool is_header = false;
};

class MarkdownRenderState {
 public:
  MarkdownRenderState(const MarkdownStyles& styles, std::optional<std::size_t> width, bool math)
      : styles_(styles), width_(width), math_(math) {}

  void handle(const MdEvent& event);
  MarkdownOutput finish();

 private:
  // ---- the line being built ----
  std::vector<tui::Span>& target_spans() { return in_cell_ ? cell_.spans : current_spans_; }
  std::vector<LinkMark>& target_marks() { return in_cell_ ? cell_.marks : current_marks_; }
  std::size_t& target_chars() { return in_cell_ ? cell_chars_ : current_chars_; }
  void push_span(std::string content, const tui::Style& style);
  void flush_line();
  void ensure_blank_line();
  void append_output_line(tui::Line line);

  tui::Style with_modifiers(tui::Style style) const;
  tui::Style context_style() const;
  void update_modifiers();
  void push_text(std::string_view raw);
  void push_with_swatches(std::string safe, const tui::Style& style);

  // ---- events ----
  void start(const MdEvent& event);
  void end(const MdEvent& event);
  void inline_code(std::string_view code);
  void math_event(std::string_view content, bool display);
  void link_end();
  void push_image_alt(const tui::Style& style);
  void append_code_lines(bool open);

  // ---- tables ----
  void finish_table_row();
  void render_table();

  const MarkdownStyles& styles_;
  std::optional<std::size_t> width_;
  bool math_ = false;

  std::vector<tui::Line> lines_;
  std::vector<std::vector<LinkMark>> marks_;
  std::vector<tui::Span> current_spans_;
  std::vector<LinkMark> current_marks_;
  std::size_t current_chars_ = 0;
  std::vector<MarkdownLink> links_;

  std::size_t quote_depth_ = 0;
  std::vector<std::optional<std::uint64_t>> list_stack_;  // the next ordinal; empty for bullets
  std::uint64_t heading_level_ = 0;
  std::size_t emphasis_depth_ = 0;
  std::size_t strong_depth_ = 0;
  std::size_t strike_depth_ = 0;
  tui::Modifier modifiers_;

  // Images nest inside image descriptions; only the outermost one shows.
  std::size_t image_depth_ = 0;
  std::string alt_text_;
  std::optional<CodeBlockBuf> code_block_;

  std::optional<std::size_t> link_start_span_;
  std::optional<std::size_t> link_start_char_;
  std::optional<std::string> link_url_;
  bool link_in_cell_ = false;
  std::size_t ignored_links_ = 0;  // link starts inside an image

  bool in_table_ = false;
  bool in_head_ = false;
  bool in_cell_ = false;
  std::vector<BufferedRow> rows_;
  std::vector<BufferedCell> row_cells_;
  BufferedCell cell_;
  std::size_t cell_chars_ = 0;
};

}  // namespace ow::tui_text
