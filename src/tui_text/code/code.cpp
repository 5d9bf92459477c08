#include "tui_text/code/code.hpp"

#include "tui_text/code/plain_code.hpp"

namespace ow::tui_text {

std::vector<tui::Line> render_code(std::string_view text, std::optional<std::string_view>,
                                   const tui_theme::Theme& theme) {
  return render_plain_code(text, theme);
}

std::vector<tui::Line> render_plain_code(std::string_view text, const tui_theme::Theme& theme) {
  return plain_code_lines(text, theme.to_style(tui_theme::ThemeToken::body));
}

IncrementalCodeRender render_code_incremental(std::string_view text, std::optional<std::string_view>,
                                              const tui_theme::Theme& theme, const CodeHighlightCache*) {
  IncrementalCodeRender out;
  out.lines = render_plain_code(text, theme);
  out.rendered_bytes = text.size();
  return out;
}

}  // namespace ow::tui_text
