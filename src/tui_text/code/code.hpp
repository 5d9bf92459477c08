// Source code as styled terminal lines, one per source line, coloured from the theme's code
// tokens. Complete blocks go through render_code; code that is still streaming in goes
// through render_code_incremental with the cache of the previous call.
//
// For now nothing is highlighted: every line comes out plain in `body`, tabs expanded, and
// the incremental path keeps no cache and re-renders the whole text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui_kit/text.hpp"
#include "tui_theme/theme.hpp"

namespace ow::tui_text {

// What a streaming render leaves for the next call on the same growing text: everything
// before `resume_offset` (just after the last line feed) has been rendered.
struct CodeHighlightCache {
  std::optional<std::string> language;
  std::size_t resume_offset = 0;
  friend bool operator==(const CodeHighlightCache&, const CodeHighlightCache&) = default;
};

struct IncrementalCodeRender {
  std::vector<tui::Line> lines;  // from the resume point on
  std::optional<CodeHighlightCache> cache;  // absent when the text was not highlighted
  std::size_t rendered_bytes = 0;  // text length minus the resume point
};

// `language` is a fence's info string or a file extension.
std::vector<tui::Line> render_code(std::string_view text, std::optional<std::string_view> language,
                                   const tui_theme::Theme& theme);

std::vector<tui::Line> render_plain_code(std::string_view text, const tui_theme::Theme& theme);

IncrementalCodeRender render_code_incremental(std::string_view text, std::optional<std::string_view> language,
                                              const tui_theme::Theme& theme, const CodeHighlightCache* previous);

}  // namespace ow::tui_text
