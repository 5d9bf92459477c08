#include "tui_kit/widgets/paragraph.hpp"

#include <functional>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "tui_kit/unicode/graphemes.hpp"

namespace ow::tui {

namespace {

// One grapheme of a line as the layout sees it.
struct Unit {
  std::string_view bytes;
  std::uint16_t width = 0;
  bool whitespace = false;
  std::size_t span = 0;
};

// Consecutive graphemes of one span, drawn with one writer call.
struct Piece {
  std::string_view text;
  std::size_t span = 0;
};

struct Row {
  std::vector<Piece> pieces;
  std::size_t lead = 0;  // blank columns before the first piece
  std::size_t width = 0;
  std::optional<Alignment> alignment;

  void push(const Unit& u) {
    width += u.width;
    if (!pieces.empty()) {
      Piece& last = pieces.back();
      if (last.span == u.span && last.text.data() + last.text.size() == u.bytes.data()) {
        last.text = std::string_view(last.text.data(), last.text.size() + u.bytes.size());
        return;
      }
    }
    pieces.push_back({u.bytes, u.span});
  }
  void clear() {
    pieces.clear();
    lead = 0;
    width = 0;
  }
};

bool is_whitespace(std::string_view bytes) {
  const char32_t c = decode_char(bytes, 0).code_point;
  // A zero-width space is a break opportunity; a no-break space is not.
  return c == 0x200B || (c != 0xA0 && base::is_unicode_whitespace(c));
}

// Calls `on_unit` for every grapheme of the line that can take part in layout: white space
// (even zero-width) and visible graphemes; what the writers would drop is left out. Stops when
// `on_unit` returns false.
template <class F>
void for_each_unit(const Line& line, F&& on_unit) {
  for (std::size_t i = 0; i < line.spans.size(); ++i) {
    GraphemeCursor cursor(line.spans[i].content);
    Grapheme g;
    while (cursor.next(g)) {
      const bool ws = is_whitespace(g.bytes);
      if (!ws && (g.has_control || g.width == 0)) continue;
      // A tab is white space that takes no column: the writers drop it.
      const std::uint16_t width = g.has_control ? std::uint16_t{0} : g.width;
      if (!on_unit(Unit{g.bytes, width, ws, i})) return;
    }
  }
}

using RowSink = std::function<bool(Row&)>;

// Word wrapping of one line at `width` (> 0), rows handed to `sink` as they are complete;
// returns false when the sink asked to stop.
class WordWrapper {
 public:
  WordWrapper(std::size_t width, const RowSink& sink) : width_(width), sink_(sink) {}

  bool wrap(const Line& line) {
    row_.clear();
    row_.alignment = line.alignment;
    word_started_ = false;
    breaking_ = false;
    word_.clear();
    word_width_ = 0;
    pending_.clear();
    pending_width_ = 0;
    for_each_unit(line, [&](const Unit& u) {
      // A grapheme wider than a whole row can never be drawn.
      if (u.width > width_) return true;
      if (u.whitespace) whitespace(u);
      else visible(u);
      return !stopped_;
    });
    if (stopped_) return false;
    finish_word();
    // Trailing white space stays on the row as far as it fits.
    for (const Unit& u : pending_) {
      if (row_.width + u.width > width_) break;
      row_.push(u);
    }
    emit();
    return !stopped_;
  }

 private:
  void whitespace(const Unit& u) {
    finish_word();
    // A tab or a zero-width space only separates words; nothing of it is drawn.
    if (u.width == 0) return;
    if (!word_started_) {
      // Leading indentation is kept as far as it fits on the first row.
      if (row_.width + u.width <= width_) row_.push(u);
      return;
    }
    // More than a row of it can never be placed, so a long run costs no memory.
    if (pending_width_ <= width_) pending_.push_back(u);
    pending_width_ += u.width;
  }

  void visible(const Unit& u) {
    if (breaking_) {
      place_broken(u);
      return;
    }
    word_.push_back(u);
    word_width_ += u.width;
    if (word_width_ <= width_) return;
    // Wider than any row: broken between graphemes, on a fresh row after other words.
    if (word_started_) new_row();
    pending_.clear();
    pending_width_ = 0;
    breaking_ = true;
    word_started_ = true;
    for (const Unit& w : word_) place_broken(w);
    word_.clear();
    word_width_ = 0;
  }

  void place_broken(const Unit& u) {
    if (row_.width + u.width > width_) new_row();
    row_.push(u);
  }

  void finish_word() {
    if (breaking_) {
      breaking_ = false;
      return;
    }
    if (word_.empty()) return;
    if (word_started_) {
      if (row_.width + pending_width_ + word_width_ <= width_) {
        for (const Unit& w : pending_) row_.push(w);
      } else {
        // The white space at the break goes with it.
        new_row();
      }
    } else if (row_.width + word_width_ > width_) {
      // Indentation the first word does not fit after would be a row of white space only.
      row_.clear();
    }
    for (const Unit& w : word_) row_.push(w);
    pending_.clear();
    pending_width_ = 0;
    word_.clear();
    word_width_ = 0;
    word_started_ = true;
  }

  void new_row() {
    emit();
    const std::optional<Alignment> alignment = row_.alignment;
    row_.clear();
    row_.alignment = alignment;
  }

  void emit() {
    if (!stopped_ && !sink_(row_)) stopped_ = true;
  }

  std::size_t width_;
  const RowSink& sink_;
  Row row_;
  bool word_started_ = false;  // a word of this line has been placed
  bool breaking_ = false;      // inside a word that is being broken
  bool stopped_ = false;
  std::vector<Unit> word_;
  std::size_t word_width_ = 0;
  std::vector<Unit> pending_;  // white space since the last word
  std::size_t pending_width_ = 0;
};

// One row of a line without wrapping: `skip` columns scrolled off, cut at `width`.
Row truncate_line(const Line& line, std::size_t skip, std::size_t width) {
  Row row;
  row.alignment = line.alignment;
  std::size_t column = 0;
  for_each_unit(line, [&](const Unit& u) {
    if (column < skip) {
      column += u.width;
      // A wide grapheme cut by the scroll leaves its visible half blank.
      if (column > skip) row.lead = column - skip;
      return true;
    }
    if (row.lead + row.width + u.width > width) return false;
    row.push(u);
    return true;
  });
  return row;
}

void draw_row(const Paragraph& p, const Line& line, const Row& row, Rect area, std::uint16_t y, Buffer& buffer) {
  const std::size_t used = row.lead + row.width;
  std::size_t offset = 0;
  if (used < area.width) {
    const Alignment alignment = row.alignment.value_or(p.alignment);
    if (alignment == Alignment::Center) offset = (area.width - used) / 2;
    if (alignment == Alignment::Right) offset = area.width - used;
  }
  // Near the last column an offset could pass 65535; such a row has nowhere to go.
  const std::size_t start = std::size_t{area.x} + offset + row.lead;
  if (start >= area.right()) return;
  auto x = static_cast<std::uint16_t>(start);
  for (const Piece& piece : row.pieces) {
    if (x >= area.right()) break;
    const Style style = line.style.patch(line.spans[piece.span].style);
    x = buffer.set_stringn(x, y, piece.text, area.right() - x, style).x;
  }
}

}  // namespace

void Paragraph::render(Rect area, Buffer& buffer) const {
  if (area.is_empty()) return;
  buffer.set_style(area, style);
  Rect inner = area;
  if (block) {
    block->render(area, buffer);
    inner = Block::inner(area);
  }
  if (inner.is_empty()) return;
  const std::size_t first = scroll.y;
  const std::size_t last = first + inner.height;
  std::uint16_t y = inner.y;
  if (!wrap) {
    for (std::size_t i = first; i < text.lines.size() && i < last; ++i, ++y) {
      const Line& line = text.lines[i];
      draw_row(*this, line, truncate_line(line, scroll.x, inner.width), inner, y, buffer);
    }
    return;
  }
  std::size_t row_index = 0;
  std::size_t line_index = 0;
  const RowSink sink = [&](Row& row) {
    if (row_index >= first) {
      draw_row(*this, text.lines[line_index], row, inner, y, buffer);
      ++y;
    }
    ++row_index;
    return row_index < last;
  };
  WordWrapper wrapper(inner.width, sink);
  for (; line_index < text.lines.size(); ++line_index) {
    if (!wrapper.wrap(text.lines[line_index])) return;
  }
}

std::size_t Paragraph::line_count(std::uint16_t width) const {
  if (width == 0) return 0;
  const std::size_t borders = block ? 2 : 0;
  const std::size_t text_width = block ? saturating_sub(width, 2) : width;
  if (!wrap) return text.lines.size() + borders;
  std::size_t rows = 0;
  if (text_width > 0) {
    const RowSink count = [&](Row&) {
      ++rows;
      return true;
    };
    WordWrapper wrapper(text_width, count);
    for (const Line& line : text.lines) wrapper.wrap(line);
  }
  return rows + borders;
}

}  // namespace ow::tui
