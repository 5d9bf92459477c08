#include "tui_text/code/code.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>

#include "tui_text/code/plain_code.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::tui_text {

namespace {

constexpr std::size_t kMaxHighlightBytes = 65'536;
constexpr std::size_t kMaxHighlightLines = 512;

using ScopeStyles = std::array<tui::Style, kScopeCount>;

ScopeStyles scope_styles(const tui_theme::Theme& theme) {
  ScopeStyles styles;
  for (std::size_t i = 0; i < kScopeCount; ++i) {
    styles[i] = theme.to_style(classify_scope(scope_name(static_cast<ScopeId>(i))));
  }
  return styles;
}

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// text[start, end) (one line's display text) cut where the scope changes, never inside a
// character; `scopes` covers the text from `scopes_from` on.
tui::Line scoped_line(std::string_view text, std::size_t start, std::size_t end, const std::vector<ScopeId>& scopes,
                      std::size_t scopes_from, const ScopeStyles& styles) {
  tui::Line line;
  const auto scope_at = [&](std::size_t pos) { return scopes[pos - scopes_from]; };
  std::size_t piece = start;
  const auto emit = [&](std::size_t to) {
    if (to == piece) return;
    line.spans.push_back({sanitize(text.substr(piece, to - piece)), styles[static_cast<std::size_t>(scope_at(piece))]});
    piece = to;
  };
  for (std::size_t pos = start + 1; pos < end; ++pos) {
    if (scope_at(pos) != scope_at(piece) && !is_continuation(text[pos])) emit(pos);
  }
  emit(end);
  return expand_tabs(std::move(line));
}

// The lines of text[from, to) (from at a line start), each cut at its line feed.
void append_lines(std::vector<tui::Line>& lines, std::string_view text, std::size_t from, std::size_t to,
                  const std::vector<ScopeId>& scopes, std::size_t scopes_from, const ScopeStyles& styles) {
  while (from < to) {
    std::size_t feed = text.find('\n', from);
    if (feed == std::string_view::npos || feed >= to) feed = to;
    lines.push_back(scoped_line(text, from, feed, scopes, scopes_from, styles));
    from = feed + 1;
  }
}

struct Point {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
};

// The point at `to`, counting from `from` at `start`.
Point advance(std::string_view text, std::size_t from, std::size_t to, Point start) {
  Point p = start;
  for (std::size_t i = from; i < to; ++i) {
    if (text[i] == '\n') {
      ++p.row;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

}  // namespace

SyntaxTree::SyntaxTree(const SyntaxTree& other) : tree_(other.tree_ ? ts_tree_copy(other.tree_) : nullptr) {}

SyntaxTree& SyntaxTree::operator=(const SyntaxTree& other) {
  if (this != &other) *this = SyntaxTree(other);
  return *this;
}

SyntaxTree& SyntaxTree::operator=(SyntaxTree&& other) noexcept {
  if (this != &other) {
    if (tree_) ts_tree_delete(tree_);
    tree_ = std::exchange(other.tree_, nullptr);
  }
  return *this;
}

SyntaxTree::~SyntaxTree() {
  if (tree_) ts_tree_delete(tree_);
}

bool exceeds_highlight_limits(std::string_view text) noexcept {
  if (text.size() > kMaxHighlightBytes) return true;
  std::size_t lines = 0;
  for (std::size_t start = 0; start < text.size();) {
    if (++lines > kMaxHighlightLines) return true;
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return false;
}

std::vector<tui::Line> render_plain_code(std::string_view text, const tui_theme::Theme& theme) {
  return plain_code_lines(text, theme.to_style(tui_theme::ThemeToken::body));
}

std::vector<tui::Line> render_code(std::string_view text, std::optional<std::string_view> language,
                                   const tui_theme::Theme& theme) {
  if (exceeds_highlight_limits(text)) return render_plain_code(text, theme);
  // The budget starts after find_syntax, which may compile the language's query first.
  const HighlightSyntax* syntax = find_syntax(language);
  const HighlightDeadline deadline = std::chrono::steady_clock::now() + kHighlightBudget;
  const SyntaxTree tree(syntax ? parse_code(*syntax, text, nullptr, deadline) : nullptr);
  if (!tree) return render_plain_code(text, theme);
  const std::optional<std::vector<ScopeId>> scopes = paint_scopes(*syntax, tree.get(), text, 0, text.size(), deadline);
  if (!scopes) return render_plain_code(text, theme);
  std::vector<tui::Line> lines;
  append_lines(lines, text, 0, text.size(), *scopes, 0, scope_styles(theme));
  return lines;
}

IncrementalCodeRender render_code_incremental(std::string_view text, std::optional<std::string_view> language,
                                              const tui_theme::Theme& theme, const CodeHighlightCache* previous) {
  IncrementalCodeRender out;
  if (exceeds_highlight_limits(text)) {
    out.lines = render_plain_code(text, theme);
    out.rendered_bytes = text.size();
    return out;
  }
  const bool resume = previous && previous->language == language && previous->resume_offset <= text.size();
  const HighlightSyntax* syntax = resume && previous->gave_up ? nullptr : find_syntax(language);
  const HighlightDeadline deadline = std::chrono::steady_clock::now() + kHighlightBudget;
  const std::size_t start = resume ? previous->resume_offset : 0;
  const std::size_t last_feed = text.rfind('\n');
  const std::size_t cut = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  const std::size_t paint_from = std::min(start, cut);

  CodeHighlightCache cache;
  cache.language = language ? std::optional<std::string>(std::string(*language)) : std::nullopt;
  cache.resume_offset = cut;
  cache.parsed_bytes = text.size();
  cache.gave_up = resume && previous->gave_up;
  const Point at_start = resume ? Point{previous->resume_row, 0} : Point{};
  const Point at_cut = start <= cut ? advance(text, start, cut, at_start) : advance(text, 0, cut, {});
  const Point at_end = advance(text, cut, text.size(), {at_cut.row, 0});
  cache.resume_row = at_cut.row;
  cache.parsed_end_row = at_end.row;
  cache.parsed_end_column = at_end.column;

  std::optional<std::vector<ScopeId>> scopes;
  if (syntax) {
    // Parse again from the previous tree, edited for everything after its resume point: the
    // text before it is taken to be unchanged.
    SyntaxTree old;
    if (resume && previous->tree) {
      old = previous->tree;
      const Point new_end = advance(text, start, text.size(), at_start);
      TSInputEdit edit{};
      edit.start_byte = static_cast<std::uint32_t>(start);
      edit.old_end_byte = static_cast<std::uint32_t>(previous->parsed_bytes);
      edit.new_end_byte = static_cast<std::uint32_t>(text.size());
      edit.start_point = {at_start.row, 0};
      edit.old_end_point = {previous->parsed_end_row, previous->parsed_end_column};
      edit.new_end_point = {new_end.row, new_end.column};
      ts_tree_edit(old.get(), &edit);
    }
    cache.tree = SyntaxTree(parse_code(*syntax, text, old.get(), deadline));
    if (cache.tree) scopes = paint_scopes(*syntax, cache.tree.get(), text, paint_from, text.size(), deadline);
    if (!scopes) {
      cache.tree = SyntaxTree();
      cache.gave_up = true;
    }
  }
  if (!scopes) scopes.emplace(text.size() - paint_from, ScopeId::none);

  const ScopeStyles styles = scope_styles(theme);
  if (start < cut) append_lines(out.lines, text, start, cut, *scopes, paint_from, styles);
  if (cut < text.size()) append_lines(out.lines, text, cut, text.size(), *scopes, paint_from, styles);
  out.rendered_bytes = text.size() - start;
  out.cache = std::move(cache);
  return out;
}

}  // namespace ow::tui_text
