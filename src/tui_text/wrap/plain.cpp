#include "tui_text/wrap/plain.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <utility>

#include "tui_kit/unicode/graphemes.hpp"
#include "tui_kit/unicode/width.hpp"
#include "tui_text/wrap/line_breaks.hpp"
#include "tui_text/wrap/optimal_fit.hpp"

namespace ow::tui_text {

namespace {

constexpr char kEsc = '\x1b';

struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The complete escape sequences of a text, in order. Once a sequence of one kind runs to the
// end unterminated, so does every later one of that kind: each kind is scanned to the end at
// most once, which keeps this linear.
std::vector<ByteRange> find_escapes(std::string_view s) {
  std::vector<ByteRange> out;
  bool csi_open = true, osc_open = true;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (s[i] != kEsc) continue;
    if (s[i + 1] == '[' && csi_open) {
      std::size_t j = i + 2;
      while (j < n && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
      if (j == n) {
        csi_open = false;
        continue;
      }
      out.push_back({i, j + 1});
      i = j;
    } else if (s[i + 1] == ']' && osc_open) {
      std::size_t j = i + 2;
      while (j < n && s[j] != '\a' && !(s[j] == kEsc && j + 1 < n && s[j + 1] == '\\')) ++j;
      if (j == n) {
        osc_open = false;
        continue;
      }
      const std::size_t end = s[j] == '\a' ? j + 1 : j + 2;
      out.push_back({i, end});
      i = end - 1;
    }
  }
  return out;
}

// Per-character widths of byte ranges of one text, skipping its escape sequences.
class Measure {
 public:
  explicit Measure(std::string_view text) : text_(text), escapes_(find_escapes(text)) {}

  std::size_t width(std::size_t begin, std::size_t end) const {
    std::size_t total = 0;
    auto esc = first_ending_after(begin);
    std::size_t pos = begin;
    while (pos < end) {
      if (esc != escapes_.end() && esc->begin <= pos) {
        pos = esc->end;
        ++esc;
        continue;
      }
      const auto b = static_cast<unsigned char>(text_[pos]);
      if (b < 0x80) {
        total += (b >= 0x20 && b != 0x7F) ? 1 : 0;
        ++pos;
        continue;
      }
      const tui::DecodedChar d = tui::decode_char(text_, pos);
      total += static_cast<std::size_t>(tui::char_width(d.code_point));
      pos += d.length;
    }
    return total;
  }

  // The end of the escape sequence that starts at or covers `pos`, or 0 when none does.
  std::size_t escape_end(std::size_t pos) const {
    const auto esc = first_ending_after(pos);
    return esc != escapes_.end() && esc->begin <= pos ? esc->end : 0;
  }

  // Whether a cut at `pos` would split an escape sequence.
  bool inside_escape(std::size_t pos) const {
    const auto esc = first_ending_after(pos);
    return esc != escapes_.end() && esc->begin < pos;
  }

 private:
  std::vector<ByteRange>::const_iterator first_ending_after(std::size_t pos) const {
    return std::lower_bound(escapes_.begin(), escapes_.end(), pos,
                            [](const ByteRange& r, std::size_t p) { return r.end <= p; });
  }

  std::string_view text_;
  std::vector<ByteRange> escapes_;
};

struct Fragment {
  std::size_t begin = 0;
  std::size_t word_end = 0;  // where its trailing spaces start
  std::size_t end = 0;
  std::size_t width = 0;
  std::size_t whitespace = 0;
};

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  const auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

// Cuts a word wider than `limit` between graphemes (an escape sequence stays whole), each
// piece as wide as fits; a grapheme wider than `limit` gets a piece of its own.
void break_apart(std::string_view s, const Measure& measure, Fragment word, std::size_t limit,
                 std::vector<Fragment>& out) {
  std::size_t start = word.begin, width = 0, pos = word.begin;
  while (pos < word.word_end) {
    std::size_t next = std::min(measure.escape_end(pos), word.word_end);
    if (next == 0 || next <= pos) {
      tui::GraphemeCursor cursor(s.substr(pos, word.word_end - pos));
      tui::Grapheme g;
      cursor.next(g);
      next = pos + g.bytes.size();
    }
    const std::size_t unit = measure.width(pos, next);
    if (width + unit > limit && pos > start) {
      out.push_back({start, pos, pos, width, 0});
      start = pos;
      width = 0;
    }
    width += unit;
    pos = next;
  }
  out.push_back({start, word.word_end, word.end, width, word.whitespace});
}

// The fragments of one piece (no line feeds).
std::vector<Fragment> split_fragments(std::string_view s, std::size_t continuation_width) {
  const Measure measure(s);
  std::vector<Fragment> out;
  const auto add = [&](std::size_t begin, std::size_t word_end, std::size_t end) {
    Fragment f{begin, word_end, end, measure.width(begin, word_end), measure.width(word_end, end)};
    if (f.width > continuation_width) {
      break_apart(s, measure, f, continuation_width, out);
    } else {
      out.push_back(f);
    }
  };
  std::size_t begin = 0;
  for (const std::size_t b : line_break_opportunities(s)) {
    // Hyphens break only inside words, below; an escape sequence is never cut.
    if (b < s.size() && (s[b - 1] == '-' || measure.inside_escape(b))) continue;
    std::size_t word_end = b;
    while (word_end > begin && s[word_end - 1] == ' ') --word_end;
    // After each "-" with an alphanumeric character on either side.
    std::size_t part = begin;
    const std::string_view word = s.substr(0, word_end);
    for (std::size_t hyphen = word.find('-', begin); hyphen < word_end; hyphen = word.find('-', hyphen + 1)) {
      const std::size_t next = hyphen + 1;
      if (hyphen == begin || next >= word_end || measure.inside_escape(next)) continue;
      std::size_t previous = hyphen - 1;
      while (previous > begin && (static_cast<unsigned char>(s[previous]) & 0xC0) == 0x80) --previous;
      if (is_alphanumeric(tui::decode_char(s, previous).code_point) &&
          is_alphanumeric(tui::decode_char(s, next).code_point)) {
        add(part, next, next);
        part = next;
      }
    }
    add(part, word_end, b);
    begin = b;
  }
  return out;
}

std::string_view trim_trailing_spaces(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0 && s[end - 1] == ' ') --end;
  return s.substr(0, end);
}

void wrap_piece(std::string_view piece, std::string_view indent, std::uint16_t width, std::size_t continuation_width,
                std::vector<std::string>& rows) {
  const bool indented = !rows.empty() && !indent.empty();
  if (piece.size() < width && !indented) {
    rows.emplace_back(trim_trailing_spaces(piece));
    return;
  }
  const std::vector<Fragment> fragments = split_fragments(piece, continuation_width);
  if (fragments.empty()) {
    rows.emplace_back();
    return;
  }
  std::vector<FitFragment> fit;
  fit.reserve(fragments.size());
  for (const Fragment& f : fragments) fit.push_back({f.width, f.whitespace});
  // A piece after a line feed starts on a continuation row.
  const std::size_t first_target = rows.empty() ? width : continuation_width;
  std::size_t first = 0;
  for (const std::size_t end : optimal_fit(fit, first_target, continuation_width)) {
    std::string row;
    if (!rows.empty()) row.assign(indent);
    const std::size_t begin = fragments[first].begin;
    row.append(piece.substr(begin, fragments[end - 1].word_end - begin));
    rows.push_back(std::move(row));
    first = end;
  }
}

}  // namespace

std::size_t per_char_width(std::string_view text) { return Measure(text).width(0, text.size()); }

std::vector<std::string> wrap_plain(std::string_view text, std::string_view continuation_indent,
                                    std::uint16_t width) {
  const std::size_t indent_width = per_char_width(continuation_indent);
  const std::size_t continuation_width = width > indent_width ? width - indent_width : 0;
  std::vector<std::string> rows;
  std::size_t pos = 0;
  while (true) {
    const std::size_t feed = text.find('\n', pos);
    wrap_piece(text.substr(pos, feed == std::string_view::npos ? std::string_view::npos : feed - pos),
               continuation_indent, width, continuation_width, rows);
    if (feed == std::string_view::npos) break;
    pos = feed + 1;
  }
  return rows;
}

}  // namespace ow::tui_text
