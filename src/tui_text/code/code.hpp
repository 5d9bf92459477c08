// Source code as styled terminal lines, one per source line, coloured from the theme's code
// tokens by the bundled tree-sitter grammars. Complete blocks go through render_code; code
// that is still streaming in goes through render_code_incremental with the cache of the
// previous call, which highlights only what was added since.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui_kit/text.hpp"
#include "tui_text/code/syntax_set.hpp"
#include "tui_theme/theme.hpp"

struct TSTree;

namespace ow::tui_text {

// Owns one syntax tree; copies are cheap (the tree is shared and reference counted).
class SyntaxTree {
 public:
  SyntaxTree() = default;
  explicit SyntaxTree(TSTree* tree) noexcept : tree_(tree) {}
  SyntaxTree(const SyntaxTree& other);
  SyntaxTree& operator=(const SyntaxTree& other);
  SyntaxTree(SyntaxTree&& other) noexcept : tree_(std::exchange(other.tree_, nullptr)) {}
  SyntaxTree& operator=(SyntaxTree&& other) noexcept;
  ~SyntaxTree();

  TSTree* get() const noexcept { return tree_; }
  explicit operator bool() const noexcept { return tree_ != nullptr; }

 private:
  TSTree* tree_ = nullptr;
};

// What a streaming render leaves for the next call on the same growing text: everything
// before `resume_offset` (just after the last line feed) has been rendered.
struct CodeHighlightCache {
  std::optional<std::string> language;
  std::size_t resume_offset = 0;
  // The tree of the whole text at that time, unfinished line included (none for plain text).
  SyntaxTree tree;
  std::size_t parsed_bytes = 0;  // that text's length
  std::uint32_t resume_row = 0;  // line feeds before resume_offset
  std::uint32_t parsed_end_row = 0;
  std::uint32_t parsed_end_column = 0;
  // Highlighting this block ran past its time budget once: the rest of it stays plain.
  bool gave_up = false;
};

struct IncrementalCodeRender {
  std::vector<tui::Line> lines;  // from the resume point on
  std::optional<CodeHighlightCache> cache;  // absent when the text was not highlighted
  std::size_t rendered_bytes = 0;  // text length minus the resume point
};

// Over 65,536 bytes or 512 lines code is not highlighted.
inline constexpr std::chrono::milliseconds kHighlightBudget{500};  // per call, parse and query

bool exceeds_highlight_limits(std::string_view text) noexcept;

// `language` is a fence's info string or a file extension.
std::vector<tui::Line> render_code(std::string_view text, std::optional<std::string_view> language,
                                   const tui_theme::Theme& theme);

std::vector<tui::Line> render_plain_code(std::string_view text, const tui_theme::Theme& theme);

IncrementalCodeRender render_code_incremental(std::string_view text, std::optional<std::string_view> language,
                                              const tui_theme::Theme& theme, const CodeHighlightCache* previous);

}  // namespace ow::tui_text
