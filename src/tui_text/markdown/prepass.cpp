#include "tui_text/markdown/prepass.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "base/ascii.hpp"
#include "base/text_space.hpp"
#include "base/utf8.hpp"
#include "tui_kit/unicode/graphemes.hpp"
#include "tui_text/math_unicode/code_mask.hpp"

namespace ow::tui_text {

void OffsetMap::add_copy(std::size_t output_start, std::size_t source_start, std::size_t length) {
  if (length == 0) return;
  if (!runs_.empty()) {
    Run& last = runs_.back();
    if (last.output_start + last.length == output_start && last.source_start + last.length == source_start) {
      last.length += length;
      return;
    }
  }
  runs_.push_back({output_start, source_start, length});
}

std::size_t OffsetMap::to_source(std::size_t output_offset) const noexcept {
  if (runs_.empty()) return output_offset;
  auto after = std::upper_bound(runs_.begin(), runs_.end(), output_offset,
                                [](std::size_t o, const Run& run) { return o < run.output_start; });
  if (after == runs_.begin()) return runs_.front().source_start;
  const Run& run = *(after - 1);
  if (output_offset < run.output_start + run.length) return run.source_start + (output_offset - run.output_start);
  return after == runs_.end() ? run.source_start + run.length : after->source_start;
}

namespace {

bool odd_backslashes_before(std::string_view text, std::size_t pos) noexcept {
  std::size_t count = 0;
  while (pos > count && text[pos - count - 1] == '\\') ++count;
  return count % 2 == 1;
}

// ---- footnotes ----

constexpr std::size_t kMaxLabelBytes = 100;

bool is_label_byte(unsigned char c, bool first) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c == '-' || c == '.' || c >= 0x80 || (c == '_' && !first);
}

// The position of the "]" closing a label that starts at `from`, or nothing.
std::optional<std::size_t> label_end(std::string_view text, std::size_t from) noexcept {
  std::size_t end = from;
  while (end < text.size() && end - from < kMaxLabelBytes &&
         is_label_byte(static_cast<unsigned char>(text[end]), end == from)) {
    ++end;
  }
  if (end == from || end >= text.size() || text[end] != ']') return std::nullopt;
  return end;
}

struct Line {
  std::size_t start = 0;
  std::size_t end = 0;   // before the line feed
  std::size_t next = 0;  // after it
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    const std::size_t next = feed == std::string_view::npos ? text.size() : feed + 1;
    lines.push_back({start, end, next});
    start = next;
  }
  return lines;
}

// A definition's label: anything but brackets and line breaks, up to 999 bytes. It is
// removed with its line's prefix, so unlike a reference's it need not be inert markup.
std::optional<std::size_t> definition_label_end(std::string_view text, std::size_t from, std::size_t end) noexcept {
  std::size_t at = from;
  while (at < end && at - from < 999 && text[at] != ']' && text[at] != '[' && text[at] != '\n') ++at;
  if (at == from || at + 1 >= end || text[at] != ']' || text[at + 1] != ':') return std::nullopt;
  if (base::trim_unicode_whitespace(text.substr(from, at - from)).empty()) return std::nullopt;
  return at;
}

struct Definition {
  std::string_view label;
  std::size_t content = 0;  // where the text after "]:" and its white space starts
};

// A definition line at the top level: up to 3 spaces, then "[^label]:".
std::optional<Definition> definition_line(std::string_view text, const Line& line, const CodeMask& mask) {
  std::size_t at = line.start;
  while (at < line.end && at - line.start < 4 && text[at] == ' ') ++at;
  if (at - line.start > 3 || at + 2 > line.end || text[at] != '[' || text[at + 1] != '^' || mask[at]) {
    return std::nullopt;
  }
  const std::optional<std::size_t> end = definition_label_end(text, at + 2, line.end);
  if (!end) return std::nullopt;
  std::size_t content = *end + 2;
  while (content < line.end && (text[content] == ' ' || text[content] == '\t')) ++content;
  return Definition{text.substr(at + 2, *end - at - 2), content};
}

// Where "[^label]:" starts on a line that is no top-level definition: after block-quote
// markers, list markers or indentation. The parser would read it as a link reference
// definition and show nothing of it, so it is escaped and shows as written.
std::optional<std::size_t> nested_definition(std::string_view text, const Line& line, const CodeMask& mask) {
  std::size_t at = line.start;
  bool nested = false;
  while (true) {
    const std::size_t before = at;
    while (at < line.end && (text[at] == ' ' || text[at] == '\t')) ++at;
    if (at - before > 3) nested = true;
    if (at < line.end && text[at] == '>') {
      ++at;
      nested = true;
      continue;
    }
    std::size_t marker = at;
    if (marker < line.end && (text[marker] == '-' || text[marker] == '*' || text[marker] == '+')) {
      ++marker;
    } else {
      while (marker < line.end && marker - at < 9 && text[marker] >= '0' && text[marker] <= '9') ++marker;
      if (marker == at || marker >= line.end || (text[marker] != '.' && text[marker] != ')')) break;
      ++marker;
    }
    if (marker >= line.end || (text[marker] != ' ' && text[marker] != '\t')) break;
    at = marker;
    nested = true;
  }
  if (!nested || at + 2 > line.end || text[at] != '[' || text[at + 1] != '^' || mask[at]) return std::nullopt;
  if (!definition_label_end(text, at + 2, line.end)) return std::nullopt;
  return at;
}

class FootnoteWriter {
 public:
  FootnoteWriter(std::string_view text, const CodeMask& mask, const std::unordered_set<std::string>& labels)
      : text_(text), mask_(mask), labels_(labels) {
    out_.reserve(text.size() + 16);
  }

  // Copies [from, to), turning references with a definition into sentinels.
  void copy(std::size_t from, std::size_t to) {
    std::size_t cursor = from;
    for (std::size_t p = text_.find("[^", from); p != std::string_view::npos && p + 2 < to;
         p = text_.find("[^", p + 1)) {
      if (p < cursor || mask_[p] || odd_backslashes_before(text_, p)) continue;
      const std::optional<std::size_t> end = label_end(text_.substr(0, to), p + 2);
      if (!end || !labels_.contains(base::ascii_lowercase(text_.substr(p + 2, *end - p - 2)))) continue;
      copy_raw(cursor, *end + 1);
      out_[out_.size() - (*end + 1 - p)] = kFootnoteOpen;
      out_.back() = kFootnoteClose;
      cursor = *end + 1;
    }
    copy_raw(cursor, to);
  }

  void insert(std::string_view bytes) { out_.append(bytes); }
  void copy_verbatim(std::size_t from, std::size_t to) { copy_raw(from, to); }

  // Whether the line before the output's end is blank (or there is none).
  bool ends_blank_line() const {
    std::string_view written = out_;
    if (written.empty()) return true;
    if (written.back() == '\n') written.remove_suffix(1);
    const std::size_t feed = written.rfind('\n');
    return base::is_unicode_blank(written.substr(feed == std::string_view::npos ? 0 : feed + 1));
  }

  std::string take() { return std::move(out_); }
  OffsetMap take_map() { return std::move(map_); }

 private:
  void copy_raw(std::size_t from, std::size_t to) {
    if (from >= to) return;
    map_.add_copy(out_.size(), from, to - from);
    const std::size_t at = out_.size();
    out_.append(text_.substr(from, to - from));
    for (std::size_t i = at; i < out_.size(); ++i) {
      if (out_[i] == kFootnoteOpen || out_[i] == kFootnoteClose) out_[i] = '\x03';
    }
  }

  std::string_view text_;
  const CodeMask& mask_;
  const std::unordered_set<std::string>& labels_;
  std::string out_;
  OffsetMap map_;
};

// Where a continuation line's text starts once up to 4 columns of indentation are removed.
std::size_t dedented(std::string_view text, const Line& line) noexcept {
  std::size_t at = line.start;
  std::size_t column = 0;
  while (at < line.end && column < 4 && (text[at] == ' ' || text[at] == '\t')) {
    column = text[at] == ' ' ? column + 1 : (column & ~std::size_t{3}) + 4;
    ++at;
  }
  return at;
}

}  // namespace

FootnotePrepass prepare_footnotes(std::string_view text, const CodeMask* given) {
  if (text.find("[^") == std::string_view::npos) return {Rewritten::unchanged(text), {}};
  CodeMask computed;
  if (given == nullptr) computed = mask_code_regions(text);
  const CodeMask& mask = given != nullptr ? *given : computed;
  const std::vector<Line> lines = split_lines(text);
  std::unordered_set<std::string> labels;
  bool any_nested = false;
  for (const Line& line : lines) {
    if (const std::optional<Definition> d = definition_line(text, line, mask)) {
      labels.insert(base::ascii_lowercase(d->label));
    } else if (!any_nested) {
      any_nested = nested_definition(text, line, mask).has_value();
    }
  }
  if (labels.empty() && !any_nested) return {Rewritten::unchanged(text), {}};

  FootnoteWriter writer(text, mask, labels);
  bool in_definition = false;
  bool blank_in_definition = false;
  for (const Line& line : lines) {
    const std::string_view content = text.substr(line.start, line.end - line.start);
    if (const std::optional<Definition> d = definition_line(text, line, mask)) {
      if (!writer.ends_blank_line()) writer.insert("\n");
      writer.copy(d->content, line.next);
      in_definition = true;
      blank_in_definition = false;
      continue;
    }
    if (in_definition) {
      if (base::is_unicode_blank(content)) {
        blank_in_definition = true;
        writer.copy(line.start, line.next);
        continue;
      }
      if (!blank_in_definition || indent_columns(content).columns >= 4) {
        writer.copy(dedented(text, line), line.next);
        blank_in_definition = false;
        continue;
      }
      in_definition = false;
    }
    if (const std::optional<std::size_t> nested = nested_definition(text, line, mask)) {
      writer.copy(line.start, *nested);
      writer.insert("\\");
      writer.copy_verbatim(*nested, *nested + 2);  // "[^" of the label, never a reference
      writer.copy(*nested + 2, line.next);
      continue;
    }
    writer.copy(line.start, line.next);
  }
  OffsetMap map = writer.take_map();
  return {Rewritten::changed(writer.take()), std::move(map)};
}

// ---- dollars ----

namespace {

bool is_space_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return true;
  return base::is_unicode_whitespace(tui::decode_char(text, pos).code_point);
}

bool is_space_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return true;
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return base::is_unicode_whitespace(tui::decode_char(text, start).code_point);
}

// [start, end) of each autolink "<scheme:...>": the parser reads no escapes there and copies
// its destination, so a backslash inserted inside would show.
std::vector<std::pair<std::size_t, std::size_t>> autolink_ranges(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t lt = text.find('<'); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
    std::size_t i = lt + 1;
    const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (i >= text.size() || !is_alpha(text[i])) continue;
    while (i < text.size() && i - lt <= 33 &&
           (is_alpha(text[i]) || (text[i] >= '0' && text[i] <= '9') || text[i] == '+' || text[i] == '.' ||
            text[i] == '-')) {
      ++i;
    }
    if (i - lt - 1 < 2 || i - lt - 1 > 32 || i >= text.size() || text[i] != ':') continue;
    while (i < text.size() && text[i] != '>' && text[i] != '<' && static_cast<unsigned char>(text[i]) > 0x20) ++i;
    if (i < text.size() && text[i] == '>') {
      ranges.emplace_back(lt, i + 1);
      lt = i;
    }
  }
  return ranges;
}

struct DollarRun {
  std::size_t pos = 0;
  std::size_t length = 0;
  bool paired = false;
};

}  // namespace

DollarPrepass pair_dollars(std::string_view text, const CodeMask* given) {
  if (text.find('$') == std::string_view::npos) return {Rewritten::unchanged(text), {}};
  CodeMask computed;
  if (given == nullptr) computed = mask_code_regions(text);
  const CodeMask& mask = given != nullptr ? *given : computed;
  const std::vector<std::pair<std::size_t, std::size_t>> autolinks = autolink_ranges(text);
  std::size_t next_autolink = 0;

  std::vector<DollarRun> runs;
  std::vector<std::size_t> openers;  // indexes into runs
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // paired opener and closer positions
  for (const Line& line : split_lines(text)) {
    if (base::is_unicode_blank(text.substr(line.start, line.end - line.start))) {
      openers.clear();
      continue;
    }
    for (std::size_t i = text.find('$', line.start); i != std::string_view::npos && i < line.end;
         i = text.find('$', i)) {
      while (next_autolink < autolinks.size() && autolinks[next_autolink].second <= i) ++next_autolink;
      if (next_autolink < autolinks.size() && autolinks[next_autolink].first < i) {
        i = autolinks[next_autolink].second;
        continue;
      }
      if (mask[i] || odd_backslashes_before(text, i)) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < line.end && text[end] == '$' && !mask[end]) ++end;
      DollarRun run{i, end - i, false};
      const bool can_open = !is_space_at(text, end);
      const bool digit_after = end < text.size() && text[end] >= '0' && text[end] <= '9';
      const bool can_close = !is_space_before(text, i) && !digit_after;
      runs.push_back(run);
      const std::size_t index = runs.size() - 1;
      if (run.length <= 2) {
        bool closed = false;
        if (can_close) {
          for (std::size_t k = openers.size(); k-- > 0;) {
            if (runs[openers[k]].length != run.length) continue;
            runs[openers[k]].paired = true;
            runs[index].paired = true;
            spans.emplace_back(runs[openers[k]].pos, i);
            openers.resize(k);
            closed = true;
            break;
          }
        }
        if (!closed && can_open) openers.push_back(index);
      }
      i = end;
    }
  }

  // Only the outermost pairs stay delimiters: a run inside a paired span is content, and the
  // parser, which pairs a closer only with the latest opener, must not see it. Its backslash
  // is taken out of the math content again by the adapter.
  std::sort(spans.begin(), spans.end());
  std::vector<std::size_t> delimiters;
  std::size_t covered_until = 0;
  for (const auto& [open, close] : spans) {
    if (open < covered_until) continue;
    delimiters.push_back(open);
    delimiters.push_back(close);
    covered_until = close;
  }
  std::sort(delimiters.begin(), delimiters.end());
  std::vector<std::size_t> escape;
  for (const DollarRun& run : runs) {
    if (run.paired && std::binary_search(delimiters.begin(), delimiters.end(), run.pos)) continue;
    for (std::size_t k = 0; k < run.length; ++k) escape.push_back(run.pos + k);
  }
  if (escape.empty()) return {Rewritten::unchanged(text), {}};

  std::string out;
  out.reserve(text.size() + escape.size());
  std::vector<std::size_t> insertions;
  insertions.reserve(escape.size());
  std::size_t cursor = 0;
  for (const std::size_t pos : escape) {
    out.append(text.substr(cursor, pos - cursor));
    insertions.push_back(out.size());
    out.push_back('\\');
    cursor = pos;
  }
  out.append(text.substr(cursor));
  return {Rewritten::changed(std::move(out)), std::move(insertions)};
}

std::size_t remove_insertions(const std::vector<std::size_t>& insertions, std::size_t offset) noexcept {
  const auto before = std::lower_bound(insertions.begin(), insertions.end(), offset);
  return offset - static_cast<std::size_t>(before - insertions.begin());
}

}  // namespace ow::tui_text
