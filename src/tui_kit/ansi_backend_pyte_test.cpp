// The ANSI backend against a terminal emulator of someone else's (pyte): the bytes that draw one
// random frame and then the diff to the next, fed to pyte's screen, must show the next frame's
// characters and attributes. pyte tracks neither dim nor the underline colour, so neither is
// used here.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "tui_kit/ansi_backend.hpp"
#include "tui_kit/terminal.hpp"

namespace ow::tui {
namespace {

constexpr std::string_view kPython = "/usr/bin/python3";

bool pyte_available() {
  const std::string command = std::string(kPython) + " -c 'import pyte' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

class RandomFrames {
 public:
  explicit RandomFrames(std::uint32_t seed) : rng_(seed) {}

  Buffer frame(Rect area) {
    Buffer buffer(area);
    scribble(buffer, 12);
    return buffer;
  }
  // A few writes and a restyled rectangle over a copy.
  Buffer change(const Buffer& from) {
    Buffer buffer = from;
    scribble(buffer, pick(0, 5));
    if (pick(0, 2) == 0) {
      const Rect area = buffer.area();
      const auto x = static_cast<std::uint16_t>(pick(0, area.width - 1));
      const auto y = static_cast<std::uint16_t>(pick(0, area.height - 1));
      buffer.set_style(Rect{x, y, static_cast<std::uint16_t>(pick(1, 8)), static_cast<std::uint16_t>(pick(1, 3))},
                       style());
    }
    return buffer;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  Color color() {
    switch (pick(0, 3)) {
      case 0:
        return Color::reset();
      case 1:
        return static_cast<NamedColor>(pick(0, 15));
      case 2:
        return Color::indexed(static_cast<std::uint8_t>(pick(0, 255)));
      default:
        return Color::rgb(static_cast<std::uint8_t>(pick(0, 255)), static_cast<std::uint8_t>(pick(0, 255)),
                          static_cast<std::uint8_t>(pick(0, 255)));
    }
  }

  Style style() {
    Style s{.fg = color(), .bg = color()};
    for (const Modifier m :
         {Modifier::kBold, Modifier::kItalic, Modifier::kUnderlined, Modifier::kReversed, Modifier::kCrossedOut}) {
      if (pick(0, 3) == 0) s.add_modifier.insert(m);
      else if (pick(0, 3) == 0) s.sub_modifier.insert(m);
    }
    return s;
  }

  std::string text() {
    static constexpr std::string_view kNarrow[] = {"a", "b", "Z", "0", "~", " ", "é", "#"};
    static constexpr std::string_view kWide[] = {"中", "文", "字", "日", "本"};
    std::string out;
    const int n = pick(1, 10);
    for (int i = 0; i < n; ++i) {
      if (pick(0, 2) == 0) out += kWide[pick(0, 4)];
      else out += kNarrow[pick(0, 7)];
    }
    return out;
  }

  void scribble(Buffer& buffer, int writes) {
    const Rect area = buffer.area();
    for (int i = 0; i < writes; ++i) {
      buffer.set_string(static_cast<std::uint16_t>(pick(0, area.width - 1)),
                        static_cast<std::uint16_t>(pick(0, area.height - 1)), text(), style());
    }
  }

  std::mt19937 rng_;
};

// pyte's name of a colour: "default", or six hex digits (the palette's, for indexed colours).
std::string pyte_color(Color color, const std::vector<std::string>& palette) {
  switch (color.kind()) {
    case Color::Kind::Reset:
      return "default";
    case Color::Kind::Named:
    case Color::Kind::Indexed:
      return palette.at(color.index());
    case Color::Kind::Rgb: {
      char hex[7];
      std::snprintf(hex, sizeof hex, "%02x%02x%02x", color.red(), color.green(), color.blue());
      return hex;
    }
  }
  return "?";
}

std::string hex_of(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

std::string pyte_flags(const Cell& cell) {
  std::string flags;
  for (const Modifier m :
       {Modifier::kBold, Modifier::kItalic, Modifier::kUnderlined, Modifier::kCrossedOut, Modifier::kReversed}) {
    flags.push_back(cell.modifier.contains(m) ? '1' : '0');
  }
  return flags;
}

TEST(AnsiBackendOracle, PyteShowsTheNextFrameAfterTheDiff) {
  OW_SKIP_WITHOUT_PEER(pyte_available(), "python3-pyte for " << kPython);
  constexpr Rect kArea{0, 0, 24, 6};
  constexpr int kCases = 300;
  RandomFrames random(84);
  std::vector<Buffer> expected;
  std::string input;
  for (int i = 0; i < kCases; ++i) {
    const Buffer prev = random.frame(kArea);
    const Buffer next = random.change(prev);
    Terminal<AnsiBackend<StringWriter>> terminal(AnsiBackend<StringWriter>(
        StringWriter{}, [=] { return IoResult<Size>(Size{kArea.width, kArea.height}); }));
    ASSERT_TRUE(terminal.draw([&](Frame& frame) { frame.buffer() = prev; }).has_value());
    ASSERT_TRUE(terminal.draw([&](Frame& frame) { frame.buffer() = next; }).has_value());
    const std::string bytes = terminal.backend().writer().take();
    input += "case " + std::to_string(kArea.width) + " " + std::to_string(kArea.height) + " " +
             std::to_string(bytes.size()) + "\n" + bytes + "\n";
    expected.push_back(next);
  }

  base::TempDir dir;
  std::ofstream(dir / "in", std::ios::binary) << input;
  const std::string command = std::string(kPython) + " " + OW_SOURCE_DIR + "/src/tui_kit/testdata/pyte_screen.py < " +
                              (dir / "in").string() + " > " + (dir / "out").string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream out(dir / "out");
  std::vector<std::string> palette(256);
  for (std::string& colour : palette) ASSERT_TRUE(std::getline(out, colour));

  int mismatches = 0;
  for (int i = 0; i < kCases; ++i) {
    std::string line;
    ASSERT_TRUE(std::getline(out, line) && line == "case") << "case " << i;
    const Buffer& next = expected[static_cast<std::size_t>(i)];
    std::uint16_t covered_until = 0;
    for (std::uint16_t y = 0; y < kArea.height; ++y) {
      covered_until = 0;
      for (std::uint16_t x = 0; x < kArea.width; ++x) {
        ASSERT_TRUE(std::getline(out, line));
        const Cell& cell = next.at(x, y);
        if (x < covered_until) continue;  // the second half of a wide glyph
        covered_until = static_cast<std::uint16_t>(x + cell.symbol.width());
        std::istringstream fields(line);
        std::string data, fg, bg, flags;
        fields >> data >> fg >> bg >> flags;
        const std::string want = hex_of(cell.symbol.view()) + " " + pyte_color(cell.fg, palette) + " " +
                                 pyte_color(cell.bg, palette) + " " + pyte_flags(cell);
        const std::string got = data + " " + fg + " " + bg + " " + flags;
        if (want != got && ++mismatches <= 10) {
          ADD_FAILURE() << "case " << i << " cell (" << x << ", " << y << "): pyte shows " << got << ", expected "
                        << want;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace ow::tui
