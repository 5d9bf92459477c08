#include "tui_text/math_unicode/math_unicode.hpp"

#include "base/utf8.hpp"
#include "tui_kit/unicode/graphemes.hpp"
#include "tui_text/math_unicode/latex.hpp"

namespace ow::tui_text {

namespace {

std::size_t char_length(std::string_view text, std::size_t pos) noexcept {
  if (static_cast<unsigned char>(text[pos]) < 0x80) return 1;
  return tui::decode_char(text, pos).length;
}

struct Walk {
  std::optional<std::size_t> found;
  std::size_t stopped_at = 0;  // where a failed search ended
};

// The closing-delimiter walk. With `until_non_backslash` it also gives up at the first byte
// that is not a backslash: a caller that knows an earlier walk over the same stretch failed
// only needs to look at the backslash run where it starts, since from any other byte the two
// walks step in step.
Walk walk_to_closer(std::string_view text, std::size_t from, std::string_view delimiter, const CodeMask& mask,
                    bool until_non_backslash) {
  bool at_line_start = from == 0 || (from <= text.size() && text[from - 1] == '\n');
  std::size_t pos = from;
  while (pos < text.size()) {
    if (until_non_backslash && text[pos] != '\\') return {std::nullopt, pos};
    if (at_line_start) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(pos, end - pos);
      if (base::trim_unicode_whitespace(line).empty() || parse_fence_opener(line)) return {std::nullopt, pos};
    }
    if (!mask[pos]) {
      if (text[pos] == '\\' && pos + 1 < text.size() && text[pos + 1] == '\\') {
        pos += 2;
        at_line_start = false;
        continue;
      }
      if (text.substr(pos).starts_with(delimiter)) return {pos, pos};
    }
    at_line_start = text[pos] == '\n';
    pos += char_length(text, pos);
  }
  return {std::nullopt, text.size()};
}

// find_closing_delimiter for one delimiter over one text, remembering its last failed search:
// an unclosed opener would otherwise send every later opener of its paragraph to the end of
// that paragraph again.
class CloserSearch {
 public:
  CloserSearch(std::string_view text, const CodeMask& mask, std::string_view delimiter)
      : text_(text), mask_(mask), delimiter_(delimiter) {}

  std::optional<std::size_t> find(std::size_t from) {
    if (failed_ && from >= failed_from_ && from < failed_stop_) {
      return walk_to_closer(text_, from, delimiter_, mask_, true).found;
    }
    const Walk walk = walk_to_closer(text_, from, delimiter_, mask_, false);
    if (!walk.found) {
      failed_ = true;
      failed_from_ = from;
      failed_stop_ = walk.stopped_at;
    }
    return walk.found;
  }

 private:
  std::string_view text_;
  const CodeMask& mask_;
  std::string_view delimiter_;
  bool failed_ = false;
  std::size_t failed_from_ = 0;
  std::size_t failed_stop_ = 0;
};

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::size_t> find_closing_delimiter(std::string_view text, std::size_t from,
                                                  std::string_view delimiter, const CodeMask& mask) {
  return walk_to_closer(text, from, delimiter, mask, false).found;
}

bool looks_like_math(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '^' || c == '_' || c == '~') return true;
    if (c == '\\' && i + 1 < text.size()) {
      const char n = text[i + 1];
      if (is_ascii_letter(n) || n == '!' || n == ',' || n == ':' || n == ';') return true;
    }
  }
  return false;
}

std::vector<MathSpan> split_math_spans(std::string_view text) {
  const CodeMask mask = mask_code_regions(text);
  CloserSearch single(text, mask, "$");
  CloserSearch dual(text, mask, "$$");
  std::vector<MathSpan> spans;
  std::size_t pos = 0;
  std::size_t last_end = 0;
  while (pos < text.size()) {
    if (mask[pos] || text[pos] != '$') {
      pos += char_length(text, pos);
      continue;
    }
    std::size_t backslashes = 0;
    while (backslashes < pos && text[pos - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) {
      ++pos;
      continue;
    }
    const bool display = pos + 1 < text.size() && text[pos + 1] == '$';
    const std::string_view delimiter = display ? "$$" : "$";
    const std::size_t content_start = pos + delimiter.size();
    const std::optional<std::size_t> close = (display ? dual : single).find(content_start);
    if (!close) {
      pos = content_start;
      continue;
    }
    if (pos > last_end) spans.push_back({std::nullopt, text.substr(last_end, pos - last_end)});
    spans.push_back({delimiter, text.substr(content_start, *close - content_start)});
    pos = *close + delimiter.size();
    last_end = pos;
  }
  if (last_end < text.size()) spans.push_back({std::nullopt, text.substr(last_end)});
  if (spans.empty()) spans.push_back({std::nullopt, text});
  return spans;
}

std::optional<std::string> substitute_math_span(std::string_view content) {
  if (base::trim_unicode_whitespace(content).empty()) return std::nullopt;
  if (!looks_like_math(content)) return std::nullopt;
  std::optional<std::string> converted = convert_latex(content);
  if (!converted || converted->empty()) return std::nullopt;
  return converted;
}

Rewritten normalize_math_delimiters(std::string_view text) {
  const CodeMask mask = mask_code_regions(text);
  CloserSearch display(text, mask, "\\]");
  CloserSearch inline_(text, mask, "\\)");
  std::optional<std::string> out;
  std::size_t pos = 0;
  std::size_t last_end = 0;
  while (pos < text.size()) {
    if (mask[pos]) {
      ++pos;
      continue;
    }
    const std::string_view rest = text.substr(pos);
    if (rest.starts_with("\\\\")) {
      pos += 2;
      continue;
    }
    const bool is_display = rest.starts_with("\\[");
    if (!is_display && !rest.starts_with("\\(")) {
      pos += char_length(text, pos);
      continue;
    }
    const std::optional<std::size_t> close = (is_display ? display : inline_).find(pos + 2);
    if (!close) {
      pos += 2;
      continue;
    }
    const std::string_view content = text.substr(pos + 2, *close - pos - 2);
    if (looks_like_math(content)) {
      if (!out) {
        out.emplace();
        out->reserve(text.size());
      }
      const std::string_view dollars = is_display ? "$$" : "$";
      out->append(text.substr(last_end, pos - last_end));
      out->append(dollars);
      out->append(content);
      out->append(dollars);
      last_end = *close + 2;
    }
    pos = *close + 2;
  }
  if (!out) return Rewritten::unchanged(text);
  out->append(text.substr(last_end));
  return Rewritten::changed(std::move(*out));
}

Rewritten preserve_math_delimiters(std::string_view text) {
  const CodeMask mask = mask_code_regions(text);
  std::optional<std::string> out;
  std::size_t last_end = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (mask[i] || text[i] != '\\') continue;
    const char next = text[i + 1];
    if (next != '(' && next != ')' && next != '[' && next != ']') continue;
    if (i > 0 && text[i - 1] == '\\') continue;
    if (!out) {
      out.emplace();
      out->reserve(text.size() + 4);
    }
    out->append(text.substr(last_end, i - last_end));
    out->append("\\\\");
    last_end = i + 1;
  }
  if (!out) return Rewritten::unchanged(text);
  out->append(text.substr(last_end));
  return Rewritten::changed(std::move(*out));
}

}  // namespace ow::tui_text
