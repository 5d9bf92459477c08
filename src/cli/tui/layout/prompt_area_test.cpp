#include "cli/tui/layout/prompt_area.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace ow::cli::tui {
namespace {

namespace tk = ::ow::tui;

// The one contract both prompt areas keep for plain text: rows at a width, the preferred
// height, the scrollbar decision and the caret.
struct Subject {
  std::string name;
  std::function<std::unique_ptr<PromptArea>(std::string_view text)> make;
};

struct Owned {
  PromptInput input;
  tk::TextArea area;
};

std::vector<Subject> subjects() {
  static std::vector<std::unique_ptr<Owned>> keep;
  return {
      {"editor",
       [](std::string_view text) -> std::unique_ptr<PromptArea> {
         keep.push_back(std::make_unique<Owned>());
         keep.back()->input.insert_str(text);
         return std::make_unique<EditorPromptArea>(keep.back()->input);
       }},
      {"text area",
       [](std::string_view text) -> std::unique_ptr<PromptArea> {
         keep.push_back(std::make_unique<Owned>());
         keep.back()->area.insert_str(text);
         return std::make_unique<TextAreaPromptArea>(keep.back()->area);
       }},
  };
}

TEST(PromptAreaContract, PlainTextRowsCaretAndScrollbar) {
  struct Row {
    std::string text;
    std::uint16_t width;
    std::uint16_t rows;
    std::uint16_t preferred;  // at most 8
    bool scrollbar_in_3;
    std::pair<std::size_t, std::size_t> caret;
  };
  const Row rows[] = {
      {"", 10, 1, 1, false, {0, 0}},
      {"hello", 10, 1, 1, false, {0, 5}},
      {"abcdefghij", 5, 2, 2, false, {1, 5}},
      {"one\ntwo\nthree\nfour", 10, 4, 4, true, {3, 4}},
      {std::string(45, 'x'), 5, 9, 8, true, {8, 5}},
  };
  for (const Subject& subject : subjects()) {
    for (const Row& r : rows) {
      auto area = subject.make(r.text);
      area->set_wrap_width(r.width);
      EXPECT_EQ(area->wrapped_rows(r.width), r.rows) << subject.name << ": " << r.text;
      EXPECT_EQ(area->preferred_height(r.width, 8), r.preferred) << subject.name << ": " << r.text;
      EXPECT_EQ(area->needs_scrollbar(r.width, 3), r.scrollbar_in_3) << subject.name << ": " << r.text;
      EXPECT_EQ(area->caret(r.width), r.caret) << subject.name << ": " << r.text;
    }
  }
}

}  // namespace
}  // namespace ow::cli::tui
