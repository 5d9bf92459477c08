// Break opportunities of the Unicode line-breaking algorithm, from ICU's root-locale line
// iterator. ICU stays behind this header; each thread keeps its own iterator.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace ow::tui_text {

// The byte offsets after which a line may break, ascending, ending with text.size() (and
// empty for an empty text). `text` must be valid UTF-8.
std::vector<std::size_t> line_break_opportunities(std::string_view text);

}  // namespace ow::tui_text
