#include "cli/tui/surface/truncate.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tui_kit/buffer.hpp"

namespace ow::cli::tui {
namespace {

namespace tk = ::ow::tui;

enum class Routine { to_width, dots, ellipsis, owned_ellipsis, start_dots };

std::string run(Routine r, std::string_view text, std::size_t limit) {
  switch (r) {
    case Routine::to_width: return truncate_to_width(text, limit);
    case Routine::dots: return truncate_with_dots(text, limit);
    case Routine::ellipsis: return truncate_with_ellipsis(text, limit);
    case Routine::owned_ellipsis: return truncate_owned_with_ellipsis(std::string(text), limit);
    case Routine::start_dots: return truncate_start_with_dots(text, limit);
  }
  return {};
}

TEST(Truncate, CutsWholeGraphemesAndPlacesTheMarker) {
  const std::string path23 = "/home/user/project/x.rs";  // 23 columns
  ASSERT_EQ(path23.size(), 23u);
  struct Row {
    Routine routine;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Row rows[] = {
      {Routine::ellipsis, "abcdef", 4, "abc…"},
      {Routine::ellipsis, "abcdef", 1, "…"},
      {Routine::ellipsis, "abcdef", 0, ""},
      {Routine::ellipsis, "abcdef", 6, "abcdef"},
      {Routine::owned_ellipsis, "abcdef", 4, "abc…"},
      {Routine::owned_ellipsis, "abc", 4, "abc"},
      {Routine::dots, "abcdef", 5, "ab..."},
      {Routine::dots, "abcdef", 2, ".."},
      {Routine::dots, "abcdef", 3, "..."},
      {Routine::dots, "abcdef", 6, "abcdef"},
      // A wide character that would end one column past the limit is dropped whole.
      {Routine::to_width, "ab界", 3, "ab"},
      {Routine::to_width, "ab界", 4, "ab界"},
      {Routine::to_width, "abc", 0, ""},
      // A base letter and its combining mark stay together.
      {Routine::to_width, "ae\xCC\x81z", 2, "ae\xCC\x81"},
      {Routine::to_width, "ae\xCC\x81z", 1, "a"},
      {Routine::ellipsis, "界界界", 4, "界…"},
      {Routine::start_dots, path23, 10, "...ct/x.rs"},
      {Routine::start_dots, "abcdef", 3, "..."},
      {Routine::start_dots, "abcdef", 2, ".."},
      {Routine::start_dots, "abcdef", 6, "abcdef"},
      {Routine::start_dots, "ab界界", 5, "...界"},
      {Routine::start_dots, "ab界界", 4, "..."},  // the wide character does not fit the one column left
  };
  for (const auto& row : rows)
    EXPECT_EQ(run(row.routine, row.text, row.limit), row.expected)
        << "routine " << static_cast<int>(row.routine) << " text \"" << row.text << "\" limit " << row.limit;
}

TEST(Truncate, StartDotsKeepsTheLastSevenColumnsOfA23ColumnPath) {
  const std::string path = "/home/user/project/x.rs";
  EXPECT_EQ(truncate_start_with_dots(path, 10), "..." + path.substr(path.size() - 7));
}

TEST(Truncate, PathForFlashCountsCharactersUpToSixty) {
  const std::string sixty(60, 'p');
  EXPECT_EQ(truncate_path_for_flash(sixty), sixty);
  const std::string sixty_one = "/" + std::string(60, 'q');
  EXPECT_EQ(truncate_path_for_flash(sixty_one), "..." + sixty_one.substr(4));
  // Characters, not columns: 61 wide characters are cut to 57 of them.
  std::string wide;
  for (int i = 0; i < 61; ++i) wide += "界";
  std::string kept;
  for (int i = 0; i < 57; ++i) kept += "界";
  EXPECT_EQ(truncate_path_for_flash(wide), "..." + kept);
}

TEST(Truncate, WidthOfPrefixCountsCharacters) {
  EXPECT_EQ(width_of_prefix("a界b", 2), 3u);
  EXPECT_EQ(width_of_prefix("a界b", 10), 4u);
  EXPECT_EQ(width_of_prefix("e\xCC\x81x", 2), 1u);  // the combining mark counts 0
  EXPECT_EQ(width_of_prefix("", 3), 0u);
}

TEST(Truncate, SetTruncatedStringWritesTheCutTextAndReportsTheEnd) {
  tk::Buffer buffer(tk::Rect{0, 0, 10, 1});
  const tk::Position end = set_truncated_string(buffer, 1, 0, 3, "ab界cd", {});
  EXPECT_EQ(end, (tk::Position{3, 0}));
  EXPECT_EQ(buffer.at(1, 0).symbol.view(), "a");
  EXPECT_EQ(buffer.at(2, 0).symbol.view(), "b");
  EXPECT_EQ(buffer.at(3, 0).symbol.view(), " ");
}

}  // namespace
}  // namespace ow::cli::tui
