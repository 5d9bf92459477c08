#include "tui_kit/widgets/text_input.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ow::tui::text_input_test {
namespace {

TextInput make(std::string_view value, std::size_t cursor) {
  TextInput input(value);
  input.set_cursor(cursor);
  return input;
}

struct RequestRow {
  const char* name;
  std::string value;
  std::size_t cursor;
  InputRequest request;
  std::string after;
  std::size_t cursor_after;
  InputChange change;
};

TEST(TextInput, Requests) {
  using K = InputRequestKind;
  const std::string v = "foo bar.baz";  // f0 o1 o2 _3 b4 a5 r6 .7 b8 a9 z10
  const InputChange none{};
  const InputChange value{true, false};
  const InputChange cursor{false, true};
  const InputChange both{true, true};
  const RequestRow rows[] = {
      {"insert", v, 3, InputRequest::insert_char(U'中'), "foo中 bar.baz", 4, both},
      {"insert at the end", "ab", 2, InputRequest::insert_char(U'c'), "abc", 3, both},
      {"insert a surrogate", "", 0, InputRequest::insert_char(0xDFFF), "\uFFFD", 1, both},
      {"delete previous", "héllo", 2, {K::DeletePrevChar}, "hllo", 1, both},
      {"delete previous at the start", v, 0, {K::DeletePrevChar}, v, 0, none},
      {"delete next", v, 3, {K::DeleteNextChar}, "foobar.baz", 3, value},
      {"delete next at the end", v, 11, {K::DeleteNextChar}, v, 11, none},
      {"previous character", v, 3, {K::GoToPrevChar}, v, 2, cursor},
      {"previous character at the start", v, 0, {K::GoToPrevChar}, v, 0, none},
      {"next character", "中文", 1, {K::GoToNextChar}, "中文", 2, cursor},
      {"next character at the end", v, 11, {K::GoToNextChar}, v, 11, none},
      {"previous word", v, 11, {K::GoToPrevWord}, v, 8, cursor},
      {"previous word onto punctuation", v, 8, {K::GoToPrevWord}, v, 7, cursor},
      {"previous word over a space", v, 4, {K::GoToPrevWord}, v, 0, cursor},
      {"previous word at the start", v, 0, {K::GoToPrevWord}, v, 0, none},
      {"next word", v, 0, {K::GoToNextWord}, v, 4, cursor},
      {"next word stops at punctuation", v, 4, {K::GoToNextWord}, v, 7, cursor},
      {"next word over cjk", "中文 字", 0, {K::GoToNextWord}, "中文 字", 3, cursor},
      {"next word at the last word", v, 8, {K::GoToNextWord}, v, 11, cursor},
      {"next word at the end", v, 11, {K::GoToNextWord}, v, 11, none},
      {"start", v, 5, {K::GoToStart}, v, 0, cursor},
      {"start at the start", v, 0, {K::GoToStart}, v, 0, none},
      {"end", v, 5, {K::GoToEnd}, v, 11, cursor},
      {"delete previous word", v, 4, {K::DeletePrevWord}, "bar.baz", 0, both},
      {"delete previous word inside a word", v, 6, {K::DeletePrevWord}, "foo r.baz", 4, both},
      {"delete previous word at the start", v, 0, {K::DeletePrevWord}, v, 0, none},
      {"delete next word", v, 3, {K::DeleteNextWord}, "foo.baz", 3, value},
      {"delete next word at the end", v, 11, {K::DeleteNextWord}, v, 11, none},
      {"delete line", v, 5, {K::DeleteLine}, "", 0, both},
      {"delete line with the cursor at the start", v, 0, {K::DeleteLine}, "", 0, value},
      {"delete an empty line", "", 0, {K::DeleteLine}, "", 0, none},
      {"delete till end", v, 3, {K::DeleteTillEnd}, "foo", 3, value},
      {"delete till end at the end", v, 11, {K::DeleteTillEnd}, v, 11, none},
  };
  for (const RequestRow& row : rows) {
    TextInput input = make(row.value, row.cursor);
    EXPECT_EQ(input.handle(row.request), row.change) << row.name;
    EXPECT_EQ(input.value(), row.after) << row.name;
    EXPECT_EQ(input.cursor(), row.cursor_after) << row.name;
  }
}

TEST(TextInput, ValueAndCursor) {
  TextInput input("a\xffz");
  EXPECT_EQ(input.value(), "a\uFFFDz");
  EXPECT_EQ(input.cursor(), 3u);
  input.set_cursor(99);
  EXPECT_EQ(input.cursor(), 3u);
  input.set_cursor(1);
  EXPECT_TRUE(input.insert_str("中\xe2"));
  EXPECT_EQ(input.value(), "a中\uFFFD\uFFFDz");
  EXPECT_EQ(input.cursor(), 3u);
  EXPECT_FALSE(input.insert_str(""));
  // The byte under the cursor follows every kind of change.
  input.handle({InputRequestKind::GoToNextChar});
  input.handle(InputRequest::insert_char(U'!'));
  input.handle({InputRequestKind::GoToPrevWord});  // U+FFFD and "!" are one word
  EXPECT_EQ(input.cursor(), 2u);
  input.handle({InputRequestKind::DeletePrevChar});
  EXPECT_EQ(input.value(), "a\uFFFD\uFFFD!z");
  EXPECT_EQ(input.cursor(), 1u);
}

struct KeyRow {
  const char* name;
  KeyEvent event;
  std::optional<InputRequest> request;
};

TEST(TextInput, KeysToRequests) {
  using K = InputRequestKind;
  using M = KeyModifiers;
  const KeyRow rows[] = {
      {"a character", {KeyCode::character(U'a')}, InputRequest::insert_char(U'a')},
      {"a character with shift", {KeyCode::character(U'A'), M::kShift}, InputRequest::insert_char(U'A')},
      {"a repeat", {KeyCode::character(U'a'), M::kNone, KeyEventKind::Repeat}, InputRequest::insert_char(U'a')},
      {"a release", {KeyCode::character(U'a'), M::kNone, KeyEventKind::Release}, std::nullopt},
      {"a character with alt", {KeyCode::character(U'a'), M::kAlt}, std::nullopt},
      {"ctrl+a", {KeyCode::character(U'a'), M::kCtrl}, InputRequest{K::GoToStart}},
      {"ctrl+shift+a", {KeyCode::character(U'A'), M::kCtrl | M::kShift}, InputRequest{K::GoToStart}},
      {"ctrl+e", {KeyCode::character(U'e'), M::kCtrl}, InputRequest{K::GoToEnd}},
      {"ctrl+u", {KeyCode::character(U'u'), M::kCtrl}, InputRequest{K::DeleteLine}},
      {"ctrl+w", {KeyCode::character(U'w'), M::kCtrl}, InputRequest{K::DeletePrevWord}},
      {"ctrl+k", {KeyCode::character(U'k'), M::kCtrl}, InputRequest{K::DeleteTillEnd}},
      {"another ctrl character", {KeyCode::character(U'x'), M::kCtrl}, std::nullopt},
      {"ctrl+alt+a", {KeyCode::character(U'a'), M::kCtrl | M::kAlt}, std::nullopt},
      {"backspace", {KeyCodeKind::Backspace}, InputRequest{K::DeletePrevChar}},
      {"shift+backspace", {KeyCodeKind::Backspace, M::kShift}, InputRequest{K::DeletePrevChar}},
      {"ctrl+alt+backspace", {KeyCodeKind::Backspace, M::kCtrl | M::kAlt}, std::nullopt},
      {"delete", {KeyCodeKind::Delete}, InputRequest{K::DeleteNextChar}},
      {"left", {KeyCodeKind::Left}, InputRequest{K::GoToPrevChar}},
      {"shift+left", {KeyCodeKind::Left, M::kShift}, InputRequest{K::GoToPrevChar}},
      {"ctrl+left", {KeyCodeKind::Left, M::kCtrl}, InputRequest{K::GoToPrevWord}},
      {"alt+left", {KeyCodeKind::Left, M::kAlt}, std::nullopt},
      {"right", {KeyCodeKind::Right}, InputRequest{K::GoToNextChar}},
      {"ctrl+right", {KeyCodeKind::Right, M::kCtrl}, InputRequest{K::GoToNextWord}},
      {"home", {KeyCodeKind::Home}, InputRequest{K::GoToStart}},
      {"end", {KeyCodeKind::End}, InputRequest{K::GoToEnd}},
      {"tab", {KeyCodeKind::Tab}, std::nullopt},
      {"enter", {KeyCodeKind::Enter}, std::nullopt},
      {"up", {KeyCodeKind::Up}, std::nullopt},
      {"esc", {KeyCodeKind::Esc}, std::nullopt},
  };
  for (const KeyRow& row : rows) EXPECT_EQ(to_input_request(row.event), row.request) << row.name;
}

}  // namespace
}  // namespace ow::tui::text_input_test
