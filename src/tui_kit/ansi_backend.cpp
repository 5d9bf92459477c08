#include "tui_kit/ansi_backend.hpp"

#include <cstdint>
#include <optional>

#include "base/utf8.hpp"

namespace ow::tui {
namespace {

constexpr std::string_view kReplacement = "\uFFFD";

void append_number(std::string& out, unsigned value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

// Parameters of one SGR sequence, separated by ';'.
class SgrParams {
 public:
  explicit SgrParams(std::string& out) : out_(out) {}
  ~SgrParams() {
    if (open_) out_.push_back('m');
  }
  SgrParams(const SgrParams&) = delete;
  SgrParams& operator=(const SgrParams&) = delete;

  void add(unsigned value) {
    out_.append(open_ ? ";" : "\x1b[");
    open_ = true;
    append_number(out_, value);
  }
  // `base` 38 (foreground), 48 (background) or 58 (underline); `reset` 39, 49 or 59.
  void add_color(Color color, unsigned base, unsigned reset) {
    switch (color.kind()) {
      case Color::Kind::Reset:
        add(reset);
        return;
      case Color::Kind::Named:
      case Color::Kind::Indexed:
        add(base);
        add(5);
        add(color.index());
        return;
      case Color::Kind::Rgb:
        add(base);
        add(2);
        add(color.red());
        add(color.green());
        add(color.blue());
        return;
    }
  }

 private:
  std::string& out_;
  bool open_ = false;
};

// Removals first, since 22 turns off bold and dim together and 25 both blinks: whichever of a
// pair is still wanted is switched on again right after.
void append_modifier_change(std::string& out, Modifier from, Modifier to) {
  const Modifier removed = from & ~to;
  const Modifier added = to & ~from;
  const Modifier kept = from & to;
  SgrParams sgr(out);
  if (removed.contains(Modifier::kReversed)) sgr.add(27);
  if (removed.intersects(Modifier::kBold | Modifier::kDim)) {
    sgr.add(22);
    if (kept.contains(Modifier::kBold)) sgr.add(1);
    if (kept.contains(Modifier::kDim)) sgr.add(2);
  }
  if (removed.contains(Modifier::kItalic)) sgr.add(23);
  if (removed.contains(Modifier::kUnderlined)) sgr.add(24);
  if (removed.contains(Modifier::kCrossedOut)) sgr.add(29);
  if (removed.intersects(Modifier::kSlowBlink | Modifier::kRapidBlink)) {
    sgr.add(25);
    if (kept.contains(Modifier::kSlowBlink)) sgr.add(5);
    if (kept.contains(Modifier::kRapidBlink)) sgr.add(6);
  }
  if (removed.contains(Modifier::kHidden)) sgr.add(28);

  if (added.contains(Modifier::kReversed)) sgr.add(7);
  if (added.contains(Modifier::kBold)) sgr.add(1);
  if (added.contains(Modifier::kItalic)) sgr.add(3);
  if (added.contains(Modifier::kUnderlined)) sgr.add(4);
  if (added.contains(Modifier::kDim)) sgr.add(2);
  if (added.contains(Modifier::kCrossedOut)) sgr.add(9);
  if (added.contains(Modifier::kSlowBlink)) sgr.add(5);
  if (added.contains(Modifier::kRapidBlink)) sgr.add(6);
  if (added.contains(Modifier::kHidden)) sgr.add(8);
}

}  // namespace

bool is_terminal_safe(std::string_view symbol) noexcept {
  bool ascii = true;
  for (std::size_t i = 0; i < symbol.size(); ++i) {
    const auto c = static_cast<unsigned char>(symbol[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c >= 0x80) {
      ascii = false;
      // C1 code points are C2 80 to C2 9F.
      if (c == 0xC2 && i + 1 < symbol.size() && static_cast<unsigned char>(symbol[i + 1]) <= 0x9F) return false;
    }
  }
  return ascii || base::is_valid_utf8(symbol);
}

void encode_cells(std::span<const CellUpdate> updates, std::string& out) {
  Color fg;
  Color bg;
  Color underline;
  Modifier modifier;
  // Where the terminal's cursor stands after the last symbol written.
  std::optional<Position> cursor;
  bool wrote = false;
  for (const CellUpdate& update : updates) {
    if (update.cell == nullptr) continue;
    const Cell& cell = *update.cell;
    if (!cursor || cursor->x != update.x || cursor->y != update.y) {
      escape::append_cursor_position(out, {update.x, update.y});
    }
    if (cell.modifier != modifier) {
      append_modifier_change(out, modifier, cell.modifier);
      modifier = cell.modifier;
    }
    if (cell.fg != fg || cell.bg != bg) {
      SgrParams sgr(out);
      sgr.add_color(cell.fg, 38, 39);
      sgr.add_color(cell.bg, 48, 49);
      fg = cell.fg;
      bg = cell.bg;
    }
    if (cell.underline_color != underline) {
      SgrParams sgr(out);
      sgr.add_color(cell.underline_color, 58, 59);
      underline = cell.underline_color;
    }
    const std::string_view symbol = cell.symbol.view();
    std::uint16_t advance = cell.symbol.width();
    if (symbol.empty()) {
      out.push_back(' ');
      advance = 1;
    } else if (is_terminal_safe(symbol)) {
      out.append(symbol);
    } else {
      out.append(kReplacement);
      advance = 1;
    }
    cursor = Position{saturating_add(update.x, advance), update.y};
    wrote = true;
  }
  if (wrote) out.append("\x1b[0m");
}

}  // namespace ow::tui
