#include "tui_text/math_unicode/code_mask.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "base/text_space.hpp"
#include "base/utf8.hpp"
#include "tui_kit/unicode/graphemes.hpp"

namespace ow::tui_text {

namespace {

bool is_ascii_whitespace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::size_t next_tab_stop(std::size_t column) noexcept { return (column & ~std::size_t{3}) + 4; }

// The content column of a list item whose marker starts at `at`, or nothing when no list
// marker stands there.
std::optional<std::size_t> list_content_column(std::string_view line, std::size_t at, std::size_t indent) {
  std::size_t end = at;
  if (at < line.size() && (line[at] == '*' || line[at] == '+' || line[at] == '-')) {
    end = at + 1;
  } else {
    while (end < line.size() && end - at < 9 && line[end] >= '0' && line[end] <= '9') ++end;
    if (end == at || end >= line.size() || (line[end] != '.' && line[end] != ')')) return std::nullopt;
    ++end;
  }
  if (end == line.size()) return indent + 2;
  if (!is_ascii_whitespace(line[end])) return std::nullopt;
  std::size_t column = indent + (end - at);
  for (std::size_t i = end; i < line.size(); ++i) {
    if (line[i] == ' ') {
      ++column;
    } else if (line[i] == '\t') {
      column = next_tab_stop(column);
    } else {
      break;
    }
  }
  return column;
}

void mark_block_code(std::string_view text, CodeMask& mask) {
  bool in_fence = false;
  FenceOpener fence;
  bool in_indented = false;
  bool previous_blank = false;
  std::vector<std::size_t> list_columns;
  std::size_t line_number = 0;
  for (std::size_t start = 0; start < text.size(); ++line_number) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t next = feed == std::string_view::npos ? text.size() : feed + 1;
    const std::string_view line = text.substr(start, (feed == std::string_view::npos ? text.size() : feed) - start);
    const bool blank = base::is_unicode_blank(line);
    const IndentColumns indent = indent_columns(line);
    if (in_fence) {
      mark_code_range(mask, start, next);
      std::size_t spaces = 0;
      while (spaces < line.size() && line[spaces] == ' ') ++spaces;
      if (spaces < 4) {
        std::size_t run = spaces;
        while (run < line.size() && line[run] == fence.character) ++run;
        if (run - spaces >= fence.length &&
            std::all_of(line.begin() + static_cast<std::ptrdiff_t>(run), line.end(), is_ascii_whitespace)) {
          in_fence = false;
        }
      }
      previous_blank = blank;
    } else if (const std::optional<FenceOpener> opener = parse_fence_opener(line)) {
      mark_code_range(mask, start, next);
      fence = *opener;
      in_fence = true;
      previous_blank = blank;
    } else if (blank) {
      previous_blank = true;
      if (in_indented) mark_code_range(mask, start, next);
    } else {
      while (!list_columns.empty() && list_columns.back() > indent.columns) list_columns.pop_back();
      const std::optional<std::size_t> content = list_content_column(line, indent.bytes, indent.columns);
      const bool outside_list = list_columns.empty() || indent.columns >= list_columns.back() + 4;
      const bool code = in_indented ? indent.columns >= 4
                                    : (previous_blank || line_number == 0) && indent.columns >= 4 && outside_list;
      in_indented = code;
      if (content && !code) list_columns.push_back(*content);
      if (code) mark_code_range(mask, start, next);
      previous_blank = false;
    }
    start = next;
  }
}

std::size_t backtick_run(std::string_view text, std::size_t at) noexcept {
  std::size_t end = at;
  while (end < text.size() && text[end] == '`') ++end;
  return end - at;
}

void mark_inline_code(std::string_view text, CodeMask& mask) {
  if (text.find('`') == std::string_view::npos) return;
  // Runs of each length that the block pass left unmarked, in text order, so the search for
  // a closing run jumps instead of rescanning the rest of the text for every opener.
  std::unordered_map<std::size_t, std::vector<std::size_t>> runs_by_length;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '`') {
      ++i;
      continue;
    }
    const std::size_t run = backtick_run(text, i);
    if (!mask[i]) runs_by_length[run].push_back(i);
    i += run;
  }
  std::unordered_map<std::size_t, std::size_t> cursor;  // per length: first candidate not yet passed

  std::size_t open = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (open > 0) {
      if (text[i] == '`') {
        const std::size_t run = backtick_run(text, i);
        if (run == open && !mask[i]) open = 0;
        mark_code_range(mask, i, i + run);
        i += run;
      } else {
        const std::size_t tick = text.find('`', i);
        const std::size_t until = tick == std::string_view::npos ? text.size() : tick;
        mark_code_range(mask, i, until);
        i = until;
      }
      continue;
    }
    if (text[i] != '`') {
      const std::size_t tick = text.find('`', i);
      i = tick == std::string_view::npos ? text.size() : tick;
      continue;
    }
    if (mask[i]) {
      ++i;
      continue;
    }
    const std::size_t run = backtick_run(text, i);
    const std::vector<std::size_t>& candidates = runs_by_length[run];
    std::size_t& at = cursor[run];
    while (at < candidates.size() && candidates[at] < i + run) ++at;
    mark_code_range(mask, i, i + run);
    if (at < candidates.size()) open = run;
    i += run;
  }
}

}  // namespace

IndentColumns indent_columns(std::string_view line) noexcept {
  IndentColumns out;
  for (; out.bytes < line.size(); ++out.bytes) {
    if (line[out.bytes] == ' ') {
      ++out.columns;
    } else if (line[out.bytes] == '\t') {
      out.columns = next_tab_stop(out.columns);
    } else {
      break;
    }
  }
  return out;
}

std::optional<FenceOpener> parse_fence_opener(std::string_view line) noexcept {
  std::size_t spaces = 0;
  while (spaces < line.size() && line[spaces] == ' ') ++spaces;
  if (spaces > 3 || spaces >= line.size()) return std::nullopt;
  const char c = line[spaces];
  if (c != '`' && c != '~') return std::nullopt;
  std::size_t end = spaces;
  while (end < line.size() && line[end] == c) ++end;
  if (end - spaces < 3) return std::nullopt;
  return FenceOpener{c, end - spaces};
}

void mark_code_range(CodeMask& mask, std::size_t from, std::size_t to) noexcept {
  to = std::min(to, mask.size());
  if (from < to) std::fill(mask.begin() + static_cast<std::ptrdiff_t>(from), mask.begin() + static_cast<std::ptrdiff_t>(to), true);
}

CodeMask mask_code_regions(std::string_view text) {
  CodeMask mask(text.size(), false);
  mark_block_code(text, mask);
  mark_inline_code(text, mask);
  return mask;
}

}  // namespace ow::tui_text
