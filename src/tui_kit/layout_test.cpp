#include "tui_kit/layout.hpp"

#include <gtest/gtest.h>

namespace ow::tui {
namespace {

using C = Constraint;

std::vector<std::uint16_t> sizes(const Layout& layout, Rect area) {
  std::vector<std::uint16_t> out;
  for (const Rect& r : layout.split(area)) {
    out.push_back(layout.direction == Direction::Horizontal ? r.width : r.height);
  }
  return out;
}

TEST(Layout, LengthAndMinSplits) {
  struct Row {
    const char* name;
    std::vector<Constraint> constraints;
    std::uint16_t available;
    std::vector<std::uint16_t> expected;
  };
  const Row rows[] = {
      {"short: the length gives way to the minimum", {C::length(42), C::min(40)}, 50, {10, 40}},
      {"room to spare goes to the Min", {C::length(42), C::min(40)}, 100, {42, 58}},
      {"below both: the minimum keeps what it can", {C::length(3), C::min(1)}, 3, {2, 1}},
      {"nothing", {C::length(3), C::min(1)}, 0, {0, 0}},
      {"a Min before a Length still takes the excess", {C::min(0), C::length(2)}, 10, {8, 2}},
      {"Min(0) and Length(2) in one row", {C::min(0), C::length(2)}, 1, {0, 1}},
      {"without a Min the last piece takes the excess", {C::length(2), C::length(3)}, 10, {2, 8}},
      {"lengths give way from the last", {C::length(4), C::length(4), C::min(2)}, 7, {4, 1, 2}},
      {"no constraints", {}, 10, {}},
  };
  for (const Row& row : rows) {
    const Layout horizontal{Direction::Horizontal, row.constraints};
    EXPECT_EQ(sizes(horizontal, Rect{5, 1, row.available, 3}), row.expected) << row.name;
    const Layout vertical{Direction::Vertical, row.constraints};
    EXPECT_EQ(sizes(vertical, Rect{1, 5, 3, row.available}), row.expected) << row.name;
  }
}

TEST(Layout, PiecesAreConsecutiveAndKeepTheCrossAxis) {
  const Layout layout{Direction::Horizontal, {C::length(3), C::min(2)}};
  const std::vector<Rect> rects = layout.split(Rect{10, 4, 9, 2});
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0], (Rect{10, 4, 3, 2}));
  EXPECT_EQ(rects[1], (Rect{13, 4, 6, 2}));
  const Layout vertical{Direction::Vertical, {C::min(1), C::length(2)}};
  EXPECT_EQ(vertical.split(Rect{0, 65530, 4, 10})[1], (Rect{0, 65533, 4, 2}));
}

}  // namespace
}  // namespace ow::tui
