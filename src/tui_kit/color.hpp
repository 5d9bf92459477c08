// Terminal colours and text modifiers as cells and styles carry them: the default colour
// (Reset), the 16 named colours, an index into the 256-colour palette, or 24-bit RGB; and the
// u16 set of SGR modifiers.
#pragma once

#include <cstdint>
#include <string>

namespace ow::tui {

// In palette order: the number of each is its index 0-15.
enum class NamedColor : std::uint8_t {
  Black,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  Gray,
  DarkGray,
  LightRed,
  LightGreen,
  LightYellow,
  LightBlue,
  LightMagenta,
  LightCyan,
  White,
};

class Color {
 public:
  enum class Kind : std::uint8_t { Reset, Named, Indexed, Rgb };

  constexpr Color() noexcept = default;
  // Implicit, so a style can say `.fg = NamedColor::Red`.
  constexpr Color(NamedColor named) noexcept  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Named), v0_(static_cast<std::uint8_t>(named)) {}

  static constexpr Color reset() noexcept { return Color(); }
  static constexpr Color indexed(std::uint8_t index) noexcept { return Color(Kind::Indexed, index, 0, 0); }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) noexcept {
    return Color(Kind::Rgb, r, g, b);
  }

  constexpr Kind kind() const noexcept { return kind_; }
  // Meaningful for Named only.
  constexpr NamedColor named() const noexcept { return static_cast<NamedColor>(v0_); }
  // The palette index of Named (0-15) and Indexed colours.
  constexpr std::uint8_t index() const noexcept { return v0_; }
  constexpr std::uint8_t red() const noexcept { return v0_; }
  constexpr std::uint8_t green() const noexcept { return v1_; }
  constexpr std::uint8_t blue() const noexcept { return v2_; }

  friend constexpr bool operator==(Color, Color) = default;

 private:
  constexpr Color(Kind kind, std::uint8_t v0, std::uint8_t v1, std::uint8_t v2) noexcept
      : kind_(kind), v0_(v0), v1_(v1), v2_(v2) {}

  Kind kind_ = Kind::Reset;
  std::uint8_t v0_ = 0;
  std::uint8_t v1_ = 0;
  std::uint8_t v2_ = 0;
};

// "Reset", "Red", "Indexed(208)", "Rgb(1, 2, 3)": for test output and logs.
std::string to_string(Color color);
const char* to_string(NamedColor color);

// A set of SGR modifiers; the bit values are fixed (theme files and layout code store them).
class Modifier {
 public:
  constexpr Modifier() noexcept = default;
  static constexpr Modifier from_bits(std::uint16_t bits) noexcept { return Modifier(bits); }

  static const Modifier kBold;
  static const Modifier kDim;
  static const Modifier kItalic;
  static const Modifier kUnderlined;
  static const Modifier kSlowBlink;
  static const Modifier kRapidBlink;
  static const Modifier kReversed;
  static const Modifier kHidden;
  static const Modifier kCrossedOut;

  constexpr std::uint16_t bits() const noexcept { return bits_; }
  constexpr bool empty() const noexcept { return bits_ == 0; }
  // Every modifier of `other` is in this set.
  constexpr bool contains(Modifier other) const noexcept { return (bits_ & other.bits_) == other.bits_; }
  constexpr bool intersects(Modifier other) const noexcept { return (bits_ & other.bits_) != 0; }
  constexpr void insert(Modifier other) noexcept { bits_ |= other.bits_; }
  constexpr void remove(Modifier other) noexcept { bits_ &= static_cast<std::uint16_t>(~other.bits_); }

  friend constexpr Modifier operator|(Modifier a, Modifier b) noexcept { return Modifier(a.bits_ | b.bits_); }
  friend constexpr Modifier operator&(Modifier a, Modifier b) noexcept { return Modifier(a.bits_ & b.bits_); }
  friend constexpr Modifier operator~(Modifier a) noexcept { return Modifier(static_cast<std::uint16_t>(~a.bits_)); }
  friend constexpr bool operator==(Modifier, Modifier) = default;

 private:
  constexpr explicit Modifier(unsigned bits) noexcept : bits_(static_cast<std::uint16_t>(bits)) {}
  std::uint16_t bits_ = 0;
};

inline constexpr Modifier Modifier::kBold = Modifier::from_bits(1);
inline constexpr Modifier Modifier::kDim = Modifier::from_bits(2);
inline constexpr Modifier Modifier::kItalic = Modifier::from_bits(4);
inline constexpr Modifier Modifier::kUnderlined = Modifier::from_bits(8);
inline constexpr Modifier Modifier::kSlowBlink = Modifier::from_bits(16);
inline constexpr Modifier Modifier::kRapidBlink = Modifier::from_bits(32);
inline constexpr Modifier Modifier::kReversed = Modifier::from_bits(64);
inline constexpr Modifier Modifier::kHidden = Modifier::from_bits(128);
inline constexpr Modifier Modifier::kCrossedOut = Modifier::from_bits(256);

// "BOLD | ITALIC", "" for the empty set; unknown bits as a hex number.
std::string to_string(Modifier modifier);

}  // namespace ow::tui
