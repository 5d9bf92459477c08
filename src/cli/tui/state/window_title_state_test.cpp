#include "cli/tui/state/window_title_state.hpp"

#include <gtest/gtest.h>

#include "cli/tui/state/state_testing.hpp"

namespace ow::cli::tui {
namespace {

using T = WindowTitleTransition;
using testing::iid;
using testing::pid;

TEST(WindowTitleState, StartsIdleWithTheProductName) {
  const WindowTitleState title;
  EXPECT_EQ(title.text(true), "\u2588 ostrawind");
  EXPECT_TRUE(title.applied);
  EXPECT_EQ(title.generation, 0u);
}

TEST(WindowTitleState, TheBellRingsOncePerKindAndId) {
  struct Row {
    const char* name;
    std::vector<T> transitions;
    std::vector<bool> rings;
  };
  const std::vector<Row> rows = {
      {"the same awaited input twice", {T{T::AwaitingInput{iid(1)}}, T{T::AwaitingInput{iid(1)}}}, {true, false}},
      {"awaited input then a finished turn of the same id",
       {T{T::AwaitingInput{iid(1)}}, T{T::TurnFinished{core::PromptId(iid(1).uuid())}}},
       {true, true}},
      {"another id", {T{T::TurnFinished{pid(1)}}, T{T::TurnFinished{pid(2)}}}, {true, true}},
      {"idle in between forgets", {T{T::TurnFinished{pid(1)}}, T{T::Idle{}}, T{T::TurnFinished{pid(1)}}}, {true, false, true}},
      {"working and failures do not forget",
       {T{T::TurnFinished{pid(1)}}, T{T::Working{}}, T{T::Failed{0}}, T{T::TurnFinished{pid(1)}}},
       {true, false, false, false}},
  };
  for (const Row& row : rows) {
    WindowTitleState title;
    std::vector<bool> rings;
    for (const T& t : row.transitions) rings.push_back(title.apply_transition(t));
    EXPECT_EQ(rings, row.rings) << row.name;
  }
}

TEST(WindowTitleState, EachIndicatorHasItsGlyph) {
  struct Row {
    T transition;
    bool animate;
    const char* text;
  };
  const std::vector<Row> rows = {
      {T{T::Idle{}}, true, "\u2588 Fix it"},          {T{T::Working{}}, false, "+ Fix it"},
      {T{T::Working{}}, true, "\u2581 Fix it"},       {T{T::AwaitingInput{iid(1)}}, true, "? Fix it"},
      {T{T::TurnFinished{pid(1)}}, true, "! Fix it"}, {T{T::Failed{3}}, true, "X Fix it"},
  };
  for (const Row& row : rows) {
    WindowTitleState title;
    title.observe_live_title("Fix it", true);
    (void)title.apply_transition(row.transition);
    EXPECT_EQ(title.text(row.animate), row.text);
  }
}

TEST(WindowTitleState, TheBarMovesEveryThirdTickAndRepeatsAfterFourteen) {
  WindowTitleState title;
  EXPECT_FALSE(title.advance_tick()) << "idle: no bar";
  (void)title.apply_transition(T{T::Working{}});
  std::vector<std::string> glyphs{title.text(true)};
  for (int tick = 1; tick <= 3 * 14; ++tick) {
    const bool moved = title.advance_tick();
    EXPECT_EQ(moved, tick % 3 == 0) << tick;
    if (moved) glyphs.push_back(title.text(true));
  }
  const std::vector<std::string> bar = {"\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588",
                                        "\u2587", "\u2586", "\u2585", "\u2584", "\u2583", "\u2582", "\u2581"};
  ASSERT_EQ(glyphs.size(), bar.size());
  for (std::size_t i = 0; i < bar.size(); ++i) EXPECT_EQ(glyphs[i], bar[i] + " ostrawind") << i;
  // Working again starts the bar over.
  (void)title.advance_tick();
  (void)title.apply_transition(T{T::Working{}});
  EXPECT_EQ(title.subtick, 0u);
  EXPECT_EQ(title.text(true), "\u2581 ostrawind");
}

TEST(WindowTitleState, ALiveTitleKeepsTheIndicator) {
  WindowTitleState title;
  (void)title.apply_transition(T{T::AwaitingInput{iid(1)}});
  EXPECT_FALSE(title.apply_transition(T{T::LiveTitle{"Renamed", false}}));
  EXPECT_EQ(title.text(true), "? Renamed");
  EXPECT_FALSE(title.applied);
  EXPECT_EQ(title.generation, 1u);
  EXPECT_FALSE(title.observe_live_title("", true)) << "an empty title is not shown";
}

}  // namespace
}  // namespace ow::cli::tui
