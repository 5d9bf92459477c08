#include "cli/tui/state/viewer_states.hpp"

#include <gtest/gtest.h>

namespace ow::cli::tui {
namespace {

TEST(HelpState, ScopesWrapAndStartOverAtTheFirstCommand) {
  struct Row {
    std::uint8_t from;
    bool forward;
    std::uint8_t to;
  };
  const Row rows[] = {
      {0, true, 1}, {15, true, 16}, {16, true, 0}, {0, false, 16}, {16, false, 15}, {200, true, 1}, {200, false, 16},
  };
  for (const Row& r : rows) {
    HelpState h{7, r.from};
    r.forward ? h.select_next_scope() : h.select_previous_scope();
    EXPECT_EQ(h.scope, r.to) << int{r.from} << (r.forward ? " forward" : " back");
    EXPECT_EQ(h.selected, 0u);
  }
}

TEST(HelpState, PagingMovesByFiveWithinTheScope) {
  struct Row {
    std::uint64_t from;
    std::size_t count;
    bool down;
    std::uint64_t to;
  };
  const Row rows[] = {
      {8, 10, true, 9}, {0, 10, true, 5}, {9, 10, true, 9}, {0, 0, true, 0}, {40, 10, true, 9},
      {9, 10, false, 4}, {3, 10, false, 0}, {0, 10, false, 0},
  };
  for (const Row& r : rows) {
    HelpState h{r.from, 0};
    r.down ? h.page_down(r.count) : h.page_up();
    EXPECT_EQ(h.selected, r.to) << r.from << " of " << r.count << (r.down ? " down" : " up");
  }
}

}  // namespace
}  // namespace ow::cli::tui
