#include "tui_kit/unicode/graphemes.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "tui_kit/unicode/width.hpp"

namespace ow::tui {

DecodedChar decode_char(std::string_view text, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};
  // The second byte's range narrows after E0, ED, F0 and F4 (overlongs, surrogates, > U+10FFFF).
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) need = 1, value = lead & 0x1F;
  else if (lead == 0xE0) need = 2, lo = 0xA0, value = lead & 0x0F;
  else if (lead == 0xED) need = 2, hi = 0x9F, value = lead & 0x0F;
  else if (lead >= 0xE1 && lead <= 0xEF) need = 2, value = lead & 0x0F;
  else if (lead == 0xF0) need = 3, lo = 0x90, value = lead & 0x07;
  else if (lead == 0xF4) need = 3, hi = 0x8F, value = lead & 0x07;
  else if (lead >= 0xF1 && lead <= 0xF3) need = 3, value = lead & 0x07;
  if (need == 0) return {0xFFFD, 1, false};
  std::size_t j = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    // A maximal ill-formed subpart ends before the first byte that cannot continue it.
    if (j >= text.size()) return {0xFFFD, static_cast<std::uint8_t>(j - pos), false};
    const unsigned char c = byte(j);
    if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) {
      return {0xFFFD, static_cast<std::uint8_t>(j - pos), false};
    }
    value = (value << 6) | (c & 0x3F);
  }
  return {value, static_cast<std::uint8_t>(j - pos), true};
}

namespace {

bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_regional_indicator(char32_t c) noexcept { return c >= 0x1F1E6 && c <= 0x1F1FF; }

bool is_keycap_base(char32_t c) noexcept { return c == '#' || c == '*' || (c >= '0' && c <= '9'); }

bool is_skin_tone(char32_t c) noexcept { return c >= 0x1F3FB && c <= 0x1F3FF; }

bool is_tag(char32_t c) noexcept { return c >= 0xE0020 && c <= 0xE007F; }

int bound_class(char32_t c) noexcept { return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->boundclass; }

bool is_pictographic(char32_t c) noexcept { return bound_class(c) == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC; }

// The width of one grapheme, fed its characters in order.
class GraphemeWidth {
 public:
  explicit GraphemeWidth(char32_t first) noexcept
      : first_(first), emoji_base_(is_pictographic(first) || is_keycap_base(first)), sum_(char_width(first)) {
    if (is_regional_indicator(first)) regional_ = 1;
  }

  void add(char32_t c) noexcept {
    ++count_;
    if (c == 0xFE0F) presentation_ = true;
    else if (c == 0xFE0E && count_ == 1) text_presentation_ = true;
    else if (c == 0x20E3) keycap_ = true;
    else if (is_skin_tone(c) || is_tag(c)) presentation_ = true;
    else if (is_regional_indicator(c)) ++regional_;
    else if (after_zwj_ && is_pictographic(c)) presentation_ = true;
    after_zwj_ = c == 0x200D;
    // utf8proc gives the conjoining vowels and finals a column each; in a syllable they sit
    // under the leading consonant's two.
    const int bc = bound_class(c);
    if (bc == UTF8PROC_BOUNDCLASS_V || bc == UTF8PROC_BOUNDCLASS_T) return;
    sum_ += static_cast<unsigned>(char_width(c));
  }

  std::uint16_t finish() const noexcept {
    if (regional_ > 0) return regional_ >= 2 ? 2 : 1;
    if (emoji_base_) {
      if (keycap_ && is_keycap_base(first_)) return 2;
      if (presentation_) return 2;
      if (text_presentation_) return 1;
    }
    return static_cast<std::uint16_t>(std::min<unsigned>(sum_, 0xFFFF));
  }

 private:
  char32_t first_;
  bool emoji_base_;
  unsigned sum_;
  unsigned count_ = 0;
  int regional_ = 0;
  bool presentation_ = false;
  bool text_presentation_ = false;
  bool keycap_ = false;
  bool after_zwj_ = false;
};

}  // namespace

int char_width(char32_t c) noexcept {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 1;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
}

bool GraphemeCursor::next(Grapheme& out) noexcept {
  const std::size_t size = text_.size();
  if (pos_ >= size) return false;
  const std::size_t start = pos_;
  const auto b = static_cast<unsigned char>(text_[pos_]);
  // ASCII followed by ASCII always ends a grapheme, except CR LF.
  if (b < 0x80) {
    const bool last = pos_ + 1 == size;
    const auto next_byte = last ? 0u : static_cast<unsigned char>(text_[pos_ + 1]);
    if (last || (next_byte < 0x80 && !(b == '\r' && next_byte == '\n'))) {
      ++pos_;
      const bool control = is_control(b);
      out = {text_.substr(start, 1), static_cast<std::uint16_t>(control ? 0 : 1), control, false};
      return true;
    }
  }
  DecodedChar d = decode_char(text_, pos_);
  pos_ += d.length;
  bool control = is_control(d.code_point);
  bool lossy = !d.valid;
  GraphemeWidth width(d.code_point);
  utf8proc_int32_t state = 0;
  char32_t previous = d.code_point;
  while (pos_ < size) {
    const DecodedChar n = decode_char(text_, pos_);
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                         static_cast<utf8proc_int32_t>(n.code_point), &state)) {
      break;
    }
    pos_ += n.length;
    control = control || is_control(n.code_point);
    lossy = lossy || !n.valid;
    width.add(n.code_point);
    previous = n.code_point;
  }
  out = {text_.substr(start, pos_ - start), width.finish(), control, lossy};
  return true;
}

std::size_t str_width(std::string_view text) noexcept {
  std::size_t total = 0;
  GraphemeCursor cursor(text);
  Grapheme g;
  while (cursor.next(g)) total += g.width;
  return total;
}

std::size_t grapheme_count(std::string_view text) noexcept {
  std::size_t count = 0;
  GraphemeCursor cursor(text);
  Grapheme g;
  while (cursor.next(g)) ++count;
  return count;
}

}  // namespace ow::tui
