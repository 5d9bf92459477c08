#include "cli/tui/links/takeover_text.hpp"

#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "core/event/daemon_event.hpp"
#include "tui_text/theme_testing.hpp"

namespace ow::cli::tui {
namespace {

namespace tk = ::ow::tui;
using tui_text::test_support::theme;
using tui_text::test_support::token;
using tui_theme::ThemeToken;

std::string row(const tk::Buffer& b, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = b.area().x; x < b.area().right(); ++x) out += b.at(x, y).symbol.view();
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST(TakeoverText, WrapPlainLines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(wrap_plain_lines("", 10), V{""});
  EXPECT_EQ(wrap_plain_lines("a\n\nb", 10), (V{"a", "", "b"}));
  EXPECT_EQ(wrap_plain_lines("one two three", 7), (V{"one two", "three"}));
  EXPECT_EQ(wrap_plain_lines("abc", 0), (V{"a", "b", "c"}));  // width at least 1
  EXPECT_EQ(wrap_plain_lines("x\n", 5), (V{"x", ""}));
}

TEST(TakeoverText, ChoiceRangeAndHeights) {
  EXPECT_EQ(number_key_label(12), "1-9");
  EXPECT_EQ(number_key_label(3), "1-3");
  EXPECT_EQ(number_key_label(1), "1");
  EXPECT_EQ(number_key_label(0), "1");
  EXPECT_EQ(free_text_height("one two three", std::nullopt, 7), 2);
  EXPECT_EQ(free_text_height("one two three", std::string_view("  \n "), 7), 2);  // a blank second text adds nothing
  EXPECT_EQ(free_text_height("one", std::string_view("a\nb"), 7), 3);
}

TEST(TakeoverText, HeightRequests) {
  using Kind = InterrogativeShape::Kind;
  const auto shape = [](Kind kind) {
    InterrogativeShape s;
    s.kind = kind;
    return s;
  };
  InterrogativeShape questions = shape(Kind::clarification);
  questions.has_questions = true;
  InterrogativeShape details = shape(Kind::permission);
  details.permission_details = true;
  InterrogativeShape details2 = details;
  details2.permission_second_part = true;
  InterrogativeShape options = shape(Kind::clarification);
  options.clarification_options = 4;
  InterrogativeShape many = shape(Kind::clarification);
  many.clarification_options = 65530;
  InterrogativeShape cap = shape(Kind::capability);
  cap.capability_record = true;
  InterrogativeShape cap3 = cap;
  cap3.capability_count = 3;
  cap3.capability_optional_part = true;
  InterrogativeShape confirm4 = shape(Kind::confirmation);
  confirm4.confirmation_lines = 4;
  InterrogativeShape confirm40 = shape(Kind::confirmation);
  confirm40.confirmation_lines = 40;
  struct Row {
    const char* name;
    std::optional<InterrogativeShape> shape;
    bool collapsed;
    InputHeightRequest expected;
  };
  const Row rows[] = {
      {"nothing pending", std::nullopt, false, 1},
      {"questions", questions, false, 65534},
      {"questions collapsed", questions, true, 65533},
      {"permission without details", shape(Kind::permission), false, 3},
      {"permission choice list", details, false, 29},
      {"permission choice list with its second part", details2, false, 37},
      {"clarification without options", shape(Kind::clarification), false, 5},
      {"clarification with 4 options", options, false, 7},
      {"clarification reaching 65533", many, false, 65535},
      {"capability without the record", shape(Kind::capability), false, 3},
      {"capability, no capabilities", cap, false, 7},
      {"capability, three and the optional part", cap3, false, 13},
      {"plan hand-off", shape(Kind::plan_handoff), false, 65534},
      {"plan hand-off collapsed", shape(Kind::plan_handoff), true, 65532},
      {"goal proposal", shape(Kind::goal_proposal), false, 12},
      {"confirmation", shape(Kind::confirmation), true, 3},
      {"confirmation of four lines", confirm4, false, 6},
      {"confirmation of forty lines", confirm40, false, 24},
  };
  for (const auto& r : rows) EXPECT_EQ(interrogative_height_request(r.shape, r.collapsed), r.expected) << r.name;
}

TEST(TakeoverText, ShapeFromThePendingEvent) {
  const auto pending_of = [](std::string_view json) {
    auto ev = rl::try_from_json<core::DaemonEvent>(json);
    EXPECT_TRUE(ev) << json;
    PendingInterrogative p;
    if (const auto* e = ev->get_if<core::DaemonEvent::Interrogative>()) p.type = e->interrogative_type;
    p.event = std::make_shared<const core::DaemonEvent>(*ev);
    return p;
  };
  const std::string head = R"({"type":"interrogative","prompt_id":"00000000-0000-4000-8000-000000000001","interrogative_id":"00000000-0000-4000-8000-000000000002","question":"?",)";
  const auto plain = interrogative_shape(pending_of(head + R"("interrogative_type":"permission"})"));
  EXPECT_EQ(interrogative_height_request(plain, false), 3);
  const auto tool = interrogative_shape(pending_of(
      head + R"("interrogative_type":"permission","permission_tool_call":{"tool_use_id":"u","tool_name":"write","input":null}})"));
  EXPECT_EQ(interrogative_height_request(tool, false), 29);
  const auto options = interrogative_shape(pending_of(
      head + R"("interrogative_type":"clarification","clarification_options":[{"key":"a","label":"A"},{"key":"b","label":"B"}]})"));
  EXPECT_EQ(interrogative_height_request(options, false), 5);
  const auto cap = interrogative_shape(pending_of(
      head + R"("interrogative_type":"capability","extension_context":{"extension_name":"x","capabilities":["shell","read_files"],"manifest_summary":"s","signature":{"status":"unsigned"}}})"));
  EXPECT_EQ(interrogative_height_request(cap, false), 11);
  const auto ask = interrogative_shape(pending_of(
      R"({"type":"ask_user_question","prompt_id":"00000000-0000-4000-8000-000000000001","interrogative_id":"00000000-0000-4000-8000-000000000002","payload":{"questions":[]}})"));
  EXPECT_EQ(interrogative_height_request(ask, true), 65533);
  EXPECT_EQ(interrogative_height_request(interrogative_shape(PendingInterrogative{}), false), 3);
}

TEST(TakeoverText, DrawingRoutines) {
  tk::Buffer b(tk::Rect{0, 0, 12, 6});
  const tk::Rect rect{1, 1, 10, 4};
  draw_line_at(b, rect, 0, {}, "outside");  // above the rectangle
  draw_line_at(b, rect, 1, {}, "a line longer than ten");
  EXPECT_EQ(row(b, 0), "");
  EXPECT_EQ(row(b, 1), " a line lon");

  const std::uint16_t next = draw_prefixed_wrapped(b, rect, {"one two three four", 7, "- ", "  ", {}, 2, 4});
  EXPECT_EQ(next, 4);
  EXPECT_EQ(row(b, 2), " - one two");
  EXPECT_EQ(row(b, 3), "   three");
  EXPECT_EQ(row(b, 4), "");

  render_footer_hints(rect, b, theme(), {{{"Esc"}, "Back", false}});
  EXPECT_EQ(row(b, 4), " [Esc] Back");
}

TEST(TakeoverText, ScrolledLinesWithTheirScrollbar) {
  tk::Buffer b(tk::Rect{0, 0, 6, 3});
  std::vector<tk::Line> lines;
  for (int i = 0; i < 9; ++i) lines.push_back(tk::Line{{{"l" + std::to_string(i), {}}}, {}, {}});
  render_scrolled_lines(lines, 6, b.area(), b, theme());
  EXPECT_EQ(row(b, 0), "l6   │");
  EXPECT_EQ(row(b, 1), "l7   │");
  EXPECT_EQ(row(b, 2), "l8   █");
}

TEST(TakeoverText, AnswerArea) {
  PromptInput area;
  area.insert_str("typed");
  tk::Buffer b(tk::Rect{0, 0, 20, 10});
  const auto box = answer_editor_block(area, true, "Answer text:", b.area(), b, theme(), 1, 10);
  ASSERT_TRUE(box);
  EXPECT_EQ(*box, (tk::Rect{0, 2, 20, 6}));  // at most 6 rows
  EXPECT_EQ(row(b, 1), "Answer text:");
  EXPECT_TRUE(b.at(0, 1).modifier.contains(tk::Modifier::kBold));
  EXPECT_EQ(b.at(0, 1).fg, token(ThemeToken::ask_user_question_chrome).fg.value());
  EXPECT_NE(row(b, 2).find("typed"), std::string::npos);

  tk::Buffer small(tk::Rect{0, 0, 20, 3});
  EXPECT_FALSE(answer_editor_block(area, false, "Answer:", small.area(), small, theme(), 2, 3));
  EXPECT_EQ(small.at(0, 2).fg, token(ThemeToken::dim).fg.value());
}

}  // namespace
}  // namespace ow::cli::tui

namespace ow::cli::tui {
namespace {

core::AskUserQuestion question(core::AskUserQuestionMode mode, std::vector<core::AskUserQuestionOption> options) {
  core::AskUserQuestion q;
  q.id = "q";
  q.question = "Which one do you want?";
  q.mode = mode;
  q.options = std::move(options);
  return q;
}

TEST(TakeoverText, OptionRowsAndTheQuestionBlockHeight) {
  using M = core::AskUserQuestionMode;
  const core::AskUserQuestionOption plain{"a", "Alpha", "", std::nullopt};
  const core::AskUserQuestionOption long_one{"b", "Beta", "the second letter", std::string("because")};
  EXPECT_EQ(option_text(plain), "Alpha");
  EXPECT_EQ(option_text(core::AskUserQuestionOption{"c", "Gamma", " \n", std::nullopt}), "Gamma");
  // Continuations and the justification sit six columns in, under the text after the marker.
  EXPECT_EQ(option_rows(long_one, "> [ ]", 20),
            (std::vector<std::string>{"> [ ] Beta - the", "      second letter", "      because"}));

  struct Row {
    core::AskUserQuestion q;
    std::uint16_t width, extra, rows;
  };
  const std::vector<Row> rows = {
      // text rows 1, options 1 + 3, the "Custom answer" row, the extra rows and 1
      {question(M::single_select, {plain, long_one}), 20, 4, 2 + 4 + 1 + 4 + 1},
      {question(M::multi_select, {plain}), 40, 0, 1 + 1 + 1 + 1},
      // a text question lists its options but has no "Custom answer" row
      {question(M::text, {plain}), 40, 4, 1 + 1 + 4 + 1},
      {question(M::text, {}), 40, 0, 2},
  };
  for (const Row& r : rows) EXPECT_EQ(question_block_height(r.q, r.width, r.extra), r.rows) << &r - rows.data();
}

}  // namespace
}  // namespace ow::cli::tui
