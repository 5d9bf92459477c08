// The markdown parser behind the renderer: CommonMark with tables, strikethrough, task lists,
// "$" math and footnote references, as a list of events with source ranges.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "tui_text/markdown/events.hpp"

namespace ow::tui_text {

// Never fails: every text is some markdown. Ranges are byte offsets into `text` (into its
// lossy form when `text` is not valid UTF-8). No recursion, so nesting depth costs no stack.
std::vector<MdEvent> parse_markdown_events(std::string_view text);

// md4c parses a copy of the text followed by this many NUL bytes: it reads past the end of
// its input in places.
inline constexpr std::size_t kParserPadding = 16;

}  // namespace ow::tui_text
