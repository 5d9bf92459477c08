// The prompt area as the frame sees it: rows at a width, preferred height, whether a scrollbar
// is needed, drawing into a rectangle in a prompt mode, and the caret. `EditorPromptArea` is
// the prompt editor's, drawn with the reference spans the state computed; `TextAreaPromptArea`
// is the least form over a bare soft-wrapping text area, kept so both answer the same contract.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "cli/tui/state/prompt_input.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/widgets/text_area.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

class PromptArea {
 public:
  virtual ~PromptArea() = default;
  // Prepares the wrapped layout for the width (and the width minus one).
  virtual void set_wrap_width(std::uint16_t width) = 0;
  virtual std::uint16_t wrapped_rows(std::uint16_t width) const = 0;
  // The wrapped rows; past `max_rows`, counted again one column narrower and kept in 1..max.
  virtual std::uint16_t preferred_height(std::uint16_t width, std::uint16_t max_rows) const = 0;
  virtual bool needs_scrollbar(std::uint16_t width, std::uint16_t rows) const = 0;
  virtual void draw(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme, bool focused,
                    PromptRenderMode mode) = 0;
  // (row, column) of the caret in the text wrapped at `width`.
  virtual std::pair<std::size_t, std::size_t> caret(std::uint16_t width) const = 0;
};

class EditorPromptArea final : public PromptArea {
 public:
  explicit EditorPromptArea(PromptInput& input, std::vector<ReferenceSpan> reference_spans = {})
      : input_(input), reference_spans_(std::move(reference_spans)) {}
  void set_wrap_width(std::uint16_t width) override { input_.prewarm_layout(width); }
  std::uint16_t wrapped_rows(std::uint16_t width) const override { return input_.visual_row_count(width); }
  std::uint16_t preferred_height(std::uint16_t width, std::uint16_t max_rows) const override {
    return input_.preferred_height(width, max_rows);
  }
  bool needs_scrollbar(std::uint16_t width, std::uint16_t rows) const override {
    return input_.needs_scrollbar(width, rows);
  }
  void draw(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme, bool focused,
            PromptRenderMode mode) override;
  std::pair<std::size_t, std::size_t> caret(std::uint16_t width) const override { return input_.visual_cursor(width); }

 private:
  PromptInput& input_;
  std::vector<ReferenceSpan> reference_spans_;  // of the raw lines, painted over the drawn text
};

class TextAreaPromptArea final : public PromptArea {
 public:
  explicit TextAreaPromptArea(::ow::tui::TextArea& area) : area_(area) { area_.set_soft_wrap(true); }
  void set_wrap_width(std::uint16_t) override {}
  std::uint16_t wrapped_rows(std::uint16_t width) const override;
  std::uint16_t preferred_height(std::uint16_t width, std::uint16_t max_rows) const override;
  bool needs_scrollbar(std::uint16_t width, std::uint16_t rows) const override;
  void draw(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme, bool focused,
            PromptRenderMode mode) override;
  std::pair<std::size_t, std::size_t> caret(std::uint16_t width) const override;

 private:
  ::ow::tui::TextArea& area_;
};

}  // namespace ow::cli::tui
