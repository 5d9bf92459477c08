#include "tui_kit/testing/buffer_text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "tui_kit/unicode/width.hpp"

namespace ow::tui::testing {

namespace {

void append_escaped(std::string& out, std::string_view text) {
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (b < 0x20 || b == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    } else {
      out += ch;
    }
  }
}

// The fields of a cell that style runs describe.
struct Look {
  Color fg, bg, underline_color;
  Modifier modifier;
  bool skip = false;
  friend bool operator==(const Look&, const Look&) = default;
};

Look look_of(const Cell& c) { return {c.fg, c.bg, c.underline_color, c.modifier, c.skip}; }

std::string describe(const Look& look) {
  std::string out;
  if (look.fg != Color::reset()) out += " fg=" + to_string(look.fg);
  if (look.bg != Color::reset()) out += " bg=" + to_string(look.bg);
  if (look.underline_color != Color::reset()) out += " ul=" + to_string(look.underline_color);
  if (!look.modifier.empty()) out += " mod=" + to_string(look.modifier);
  if (look.skip) out += " skip";
  return out;
}

std::string describe(const Cell& c) {
  std::string out = "\"";
  append_escaped(out, c.symbol.view());
  out += '"';
  out += describe(look_of(c));
  return out;
}

bool update_requested() {
  const char* value = std::getenv("UPDATE_SNAPSHOTS");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

Buffer with_lines(std::initializer_list<std::string_view> lines) {
  std::size_t width = 0;
  for (const std::string_view line : lines) width = std::max(width, str_width(line));
  Buffer buffer(Rect{0, 0, static_cast<std::uint16_t>(std::min<std::size_t>(width, 0xFFFF)),
                     static_cast<std::uint16_t>(std::min<std::size_t>(lines.size(), 0xFFFF))});
  std::uint16_t y = 0;
  for (const std::string_view line : lines) buffer.set_string(0, y++, line, Style{});
  return buffer;
}

std::string to_snapshot(const Buffer& buffer) {
  const Rect area = buffer.area();
  std::string out = "area " + std::to_string(area.x) + "," + std::to_string(area.y) + " " +
                    std::to_string(area.width) + "x" + std::to_string(area.height) + "\n";
  for (std::uint16_t y = area.top(); y < area.bottom(); ++y) {
    out += '"';
    unsigned covered = 0;
    for (std::uint16_t x = area.left(); x < area.right(); ++x) {
      const Cell& c = buffer.at(x, y);
      // A blank under a wide glyph is not a column of its own; anything else there is shown,
      // so a writer that leaves one behind is visible.
      if (!(covered > 0 && c.symbol.is_blank())) append_escaped(out, c.symbol.view());
      covered = std::max(covered > 0 ? covered - 1 : 0u, c.symbol.width() > 0 ? c.symbol.width() - 1u : 0u);
    }
    out += "\"\n";
    const Look plain;
    std::uint16_t x = area.left();
    while (x < area.right()) {
      const Look look = look_of(buffer.at(x, y));
      std::uint16_t end = x;
      while (end < area.right() && look_of(buffer.at(end, y)) == look) ++end;
      if (look != plain) out += "  " + std::to_string(x) + ".." + std::to_string(end) + describe(look) + "\n";
      x = end;
    }
  }
  return out;
}

::testing::AssertionResult assert_buffer_eq(const Buffer& actual, const Buffer& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << "buffers differ\nexpected:\n" << to_snapshot(expected) << "actual:\n" << to_snapshot(actual);
  if (actual.area() != expected.area()) return failure << "(the areas differ)";
  failure << "differing cells (x, y: expected / actual):\n";
  const Rect area = actual.area();
  int shown = 0;
  for (std::uint16_t y = area.top(); y < area.bottom() && shown < 10; ++y) {
    for (std::uint16_t x = area.left(); x < area.right() && shown < 10; ++x) {
      const Cell& a = actual.at(x, y);
      const Cell& e = expected.at(x, y);
      if (a == e) continue;
      failure << "  " << x << ", " << y << ": " << describe(e) << " / " << describe(a) << "\n";
      ++shown;
    }
  }
  return failure;
}

::testing::AssertionResult matches_snapshot(const Buffer& actual, const std::filesystem::path& snapshot_file) {
  const std::string text = to_snapshot(actual);
  if (update_requested()) {
    std::filesystem::create_directories(snapshot_file.parent_path());
    std::ofstream out(snapshot_file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return ::testing::AssertionFailure() << "cannot write snapshot " << snapshot_file;
    return ::testing::AssertionSuccess();
  }
  std::ifstream in(snapshot_file, std::ios::binary);
  if (!in) {
    return ::testing::AssertionFailure() << "snapshot " << snapshot_file
                                         << " does not exist; run the test with UPDATE_SNAPSHOTS=1 to write it, "
                                            "then review it\nactual:\n"
                                         << text;
  }
  std::stringstream stored;
  stored << in.rdbuf();
  if (stored.str() == text) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "screen differs from snapshot " << snapshot_file
                                       << " (UPDATE_SNAPSHOTS=1 rewrites it)\nexpected:\n"
                                       << stored.str() << "actual:\n"
                                       << text;
}

}  // namespace ow::tui::testing
