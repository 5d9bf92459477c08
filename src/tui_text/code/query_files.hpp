// The highlight queries of the bundled grammars, embedded at build time from the fetched
// grammar packages (src/tui_text/CMakeLists.txt).
#pragma once

#include <span>
#include <string_view>

namespace ow::tui_text {

struct EmbeddedFile {
  std::string_view path;  // the query's name, e.g. "javascript-jsx"
  std::string_view text;
};

std::span<const EmbeddedFile> highlight_query_files() noexcept;

}  // namespace ow::tui_text
