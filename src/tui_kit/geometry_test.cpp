#include "tui_kit/geometry.hpp"

#include <gtest/gtest.h>

namespace ow::tui {
namespace {

TEST(Rect, EdgesSaturateAt65535) {
  const Rect r{65530, 65534, 10, 10};
  EXPECT_EQ(r.right(), 65535);
  EXPECT_EQ(r.bottom(), 65535);
  EXPECT_EQ(saturating_add(65535, 1), 65535);
  EXPECT_EQ(saturating_sub(3, 5), 0);
}

TEST(Rect, ContainsAtTheEdges) {
  struct Row {
    Rect rect;
    Position p;
    bool inside;
  };
  const Row rows[] = {
      {{2, 3, 4, 2}, {2, 3}, true},        // top-left corner
      {{2, 3, 4, 2}, {5, 4}, true},        // bottom-right cell
      {{2, 3, 4, 2}, {6, 3}, false},       // right edge is exclusive
      {{2, 3, 4, 2}, {2, 5}, false},       // bottom edge is exclusive
      {{2, 3, 4, 2}, {1, 3}, false},
      {{2, 3, 0, 2}, {2, 3}, false},       // zero width holds nothing
      {{65530, 0, 10, 1}, {65534, 0}, true},
      {{65530, 0, 10, 1}, {65535, 0}, false},  // the sum saturates: 65535 is past the end
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.rect.contains(row.p), row.inside) << row.p.x << "," << row.p.y;
  }
}

TEST(Rect, IntersectionAndInner) {
  EXPECT_EQ((Rect{0, 0, 10, 10}.intersection({5, 5, 10, 10})), (Rect{5, 5, 5, 5}));
  EXPECT_TRUE((Rect{0, 0, 3, 3}.intersection({5, 5, 2, 2})).is_empty());
  EXPECT_EQ((Rect{1, 1, 10, 5}.inner({1, 1})), (Rect{2, 2, 8, 3}));
  EXPECT_EQ((Rect{1, 1, 10, 5}.inner({2, 3})), (Rect{3, 4, 6, 0}));
  EXPECT_EQ((Rect{1, 1, 1, 1}.inner({1, 1})).width, 0);
  EXPECT_EQ((Rect{65535, 0, 4, 4}.inner({1, 1})).x, 65535);
}

}  // namespace
}  // namespace ow::tui
