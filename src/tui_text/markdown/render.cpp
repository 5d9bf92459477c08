#include "tui_text/markdown/render.hpp"

#include "tui_text/code/code.hpp"
#include "tui_text/markdown/preprocess.hpp"

namespace ow::tui_text {

MarkdownStyles markdown_styles(const tui_theme::Theme& theme) {
  using tui_theme::ThemeToken;
  MarkdownStyles styles;
  styles.body = theme.to_style(ThemeToken::body);
  styles.accent = theme.to_style(ThemeToken::accent);
  styles.muted = theme.to_style(ThemeToken::muted);
  styles.code_inline = theme.to_style(ThemeToken::code_inline);
  styles.link = theme.to_style(ThemeToken::link);
  styles.chip = &tui_theme::chip_style;
  styles.code = [&theme](std::string_view code, std::optional<std::string_view> language, bool open) {
    if (open) return render_code_incremental(code, language, theme, nullptr).lines;
    return render_code(code, language, theme);
  };
  return styles;
}

MarkdownOutput render_markdown_inner_with_math(std::string_view text, const tui_theme::Theme& theme,
                                               std::optional<std::size_t> width, bool math) {
  return render_markdown_styled(text, markdown_styles(theme), width, math);
}

tui::Text render_markdown_with_math(std::string_view text, const tui_theme::Theme& theme, bool math) {
  return render_markdown_inner_with_math(text, theme, std::nullopt, math).text;
}

tui::Text render_markdown_for_width_with_math(std::string_view text, const tui_theme::Theme& theme,
                                              std::uint16_t width, bool math) {
  return render_markdown_inner_with_math(text, theme, width, math).text;
}

tui::Text render_markdown_for_width_without_comments_with_math(std::string_view text, const tui_theme::Theme& theme,
                                                               std::uint16_t width, bool math) {
  const Rewritten stripped = strip_html_comments(text);
  return render_markdown_for_width_with_math(stripped.view(), theme, width, math);
}

MarkdownOutput render_plain_markdown_for_inflight(std::string_view text, const tui_theme::Theme& theme) {
  return render_plain_text(text, theme);
}

MarkdownOutput render_plain_text(std::string_view text, const tui_theme::Theme& theme) {
  return render_plain_lines(text, theme.to_style(tui_theme::ThemeToken::body));
}

}  // namespace ow::tui_text
