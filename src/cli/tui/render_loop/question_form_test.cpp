// The ask_user_question form answered from the keyboard: real bytes through the decoder and
// the key layer, the form drawn as the screen's takeover slot draws it (caret included), and
// the answers sent by the real transport to a FakeServer on 127.0.0.1.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/tui/clipboard/clipboard.hpp"
#include "cli/tui/interrogative_handler/interrogative_handler.hpp"
#include "cli/tui/interrogative_takeover/screen_drawer.hpp"
#include "cli/tui/links/takeover_text.hpp"
#include "cli/tui/reducer/testing/reducer_testing.hpp"
#include "cli/tui/render_loop/testing/session_testing.hpp"
#include "cli/tui/state/card_pushes.hpp"

namespace ow::cli::tui::question_form_test {
namespace {

using testing::json_answer;
using testing::routes;
using Session = testing::KeySession;

const std::string kRespond = "POST /interrogative/" + std::string(testing::kQ1) + "/respond";

constexpr std::string_view kColour =
    R"({"id":"colour","question":"Which colour?","mode":"single_select","context":"We need a **colour**.",)"
    R"("options":[{"id":"red","label":"Red","description":"warm"},{"id":"blue","label":"Blue","description":""}]})";
constexpr std::string_view kWhy = R"({"id":"why","question":"Why that one?","mode":"text"})";
constexpr std::string_view kSizes =
    R"({"id":"sizes","question":"Which sizes?","mode":"multi_select",)"
    R"("options":[{"id":"s","label":"Small","description":""},{"id":"l","label":"Large","description":""}]})";
// A text question that still lists options: they show, but there is no "Custom answer" row.
constexpr std::string_view kNamed =
    R"({"id":"named","question":"Name it","mode":"text","options":[{"id":"x","label":"Ex","description":""}]})";

std::string form_event(const std::vector<std::string_view>& questions) {
  std::string list;
  for (auto q : questions) list += (list.empty() ? "" : ",") + std::string(q);
  return fmt::format(R"({{"type":"ask_user_question","prompt_id":"{}","interrogative_id":"{}",)"
                     R"("payload":{{"questions":[{}]}}}})",
                     testing::kP1, testing::kQ1, list);
}

void daemon_event(Session& s, const std::string& event_json) {
  const std::string payload = R"({"seq":1,"emitted_at":"2026-01-01T00:00:00Z","session_id":"0h2m3k-quiet","event":)" +
                              event_json + "}";
  auto item = client::parse_sse_event(payload);
  ASSERT_TRUE(item) << payload;
  s.link.handle(TuiExternalEvent{TuiExternalEvent::DaemonEvent{std::make_unique<client::SseEvent>(std::move(*item))}});
}

std::unique_ptr<Session> form_session(const std::vector<std::string_view>& questions) {
  auto s = std::make_unique<Session>(routes({{kRespond, json_answer(200, "{}")}}));
  apply_prompt_accepted_at(s->link.state, "ask me", testing::prompt(testing::kP1), {}, s->link.clock.now,
                           s->link.clock.utc_now);
  daemon_event(*s, form_event(questions));
  return s;
}

struct Frame {
  std::vector<std::string> rows;
  std::optional<::ow::tui::Position> caret;
  ::ow::tui::Buffer buffer{::ow::tui::Rect{}};
  std::string text() const {
    std::string out;
    for (const auto& r : rows) out += r + "\n";
    return out;
  }
  bool has(std::string_view s) const { return text().find(s) != std::string::npos; }
  int row_of(std::string_view prefix) const {
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].starts_with(prefix)) return static_cast<int>(i);
    return -1;
  }
};

// The takeover slot as the screen drives it: a fresh hit map, draw, then ask for the caret.
// `top` rows above the slot stand for the screen above it.
Frame draw(Session& s, std::uint16_t width, std::uint16_t height, std::uint16_t top = 0) {
  InterrogativeTakeoverDrawer drawer(s.config.keyboard);
  Frame f;
  f.buffer = ::ow::tui::Buffer(::ow::tui::Rect{0, 0, width, height});
  const ::ow::tui::Rect slot{0, top, width, static_cast<std::uint16_t>(height - top)};
  s.link.state.viewport.hit_map.clear();
  drawer.draw(slot, f.buffer, s.link.state, s.link.state.theme);
  f.caret = drawer.cursor(slot, s.link.state);
  for (std::uint16_t y = 0; y < height; ++y) {
    std::string row;
    for (std::uint16_t x = 0; x < width; ++x) row += f.buffer.at(x, y).symbol.view();
    while (!row.empty() && row.back() == ' ') row.pop_back();
    f.rows.push_back(std::move(row));
  }
  return f;
}

std::vector<std::string> respond_bodies(const Session& s) {
  std::vector<std::string> out;
  for (const auto& r : s.server.requests())
    if (r.target.find("/respond") != std::string::npos) out.push_back(r.body);
  return out;
}

constexpr std::string_view kDown = "\x1b[B", kUp = "\x1b[A", kRight = "\x1b[C", kLeft = "\x1b[D", kTab = "\t",
                           kCtrlUp = "\x1b[1;5A", kCtrlC = "\x03", kEsc = "\x1b";

TEST(QuestionForm, KeysBuildTheAnswersThatAreSent) {
  struct Row {
    const char* name;
    std::vector<std::string_view> questions;
    std::vector<std::string> keys;  // one decoder feed each
    std::string body;
  };
  const std::vector<Row> rows = {
      {"select, move on, type, review, send",
       {kColour, kWhy},
       {"\r", "\r", "calm", "\r", "\r"},
       R"({"kind":"ask_user_question_answers","answers":[{"question_id":"colour","selected_option_ids":["red"]},)"
       R"({"question_id":"why","free_text":"calm"}]})"},
      // A custom answer of spaces is no answer: the question is skipped and sends no free text.
      {"blank custom answer",
       {kColour, kWhy},
       {std::string(kDown), std::string(kDown), " ", "   ", "\x1b[1;5C", "x", "\r", "\r"},
       R"({"kind":"ask_user_question_answers","answers":[{"question_id":"colour"},{"question_id":"why","free_text":"x"}]})"},
      {"a ticked custom answer is sent with the option",
       {kColour},
       {"\r", std::string(kDown), std::string(kDown), std::string(kTab), "teal", "\r", "\r"},
       R"({"kind":"ask_user_question_answers","answers":[{"question_id":"colour","selected_option_ids":["red"],)"
       R"("free_text":"teal"}]})"},
      {"multi-select picks in option order",
       {kSizes},
       {std::string(kDown), " ", std::string(kUp), " ", "\r", "\r"},
       R"({"kind":"ask_user_question_answers","answers":[{"question_id":"sizes","selected_option_ids":["s","l"]}]})"},
      {"Esc cancels", {kColour, kWhy}, {std::string(kEsc)}, R"({"kind":"cancel"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto held = form_session(row.questions);
    Session& s = *held;
    for (const auto& k : row.keys) {
      draw(s, 100, 30);
      s.type(k);
    }
    const auto requests = s.wait_requests(1);
    ASSERT_EQ(respond_bodies(s).size(), 1u);
    EXPECT_EQ(respond_bodies(s)[0], row.body);
    s.link.handle_next("InterrogativeResponded");
  }
}

TEST(QuestionForm, TheScreensAsTheKeysLeaveThem) {
  auto held = form_session({kColour, kWhy});
  Session& s = *held;
  Frame f = draw(s, 100, 30);
  EXPECT_EQ(f.rows[0].substr(0, 15), "Question 1 of 2");
  EXPECT_TRUE(f.rows[0].ends_with("] ▼")) << f.rows[0];
  EXPECT_TRUE(f.has("We need a colour.")) << f.text();
  EXPECT_TRUE(f.has("> [ ] Red - warm\n  [ ] Blue\n  [ ] Custom answer\n")) << f.text();
  EXPECT_FALSE(f.caret);  // no editor is focused

  s.type("\r");
  EXPECT_TRUE(draw(s, 100, 30).has("> [x] Red - warm"));
  s.type("\r");
  f = draw(s, 100, 30);
  EXPECT_EQ(f.rows[0].substr(0, 15), "Question 2 of 2");
  const int label = f.row_of("Answer text (Shift+Enter/Alt+Enter newline):");
  ASSERT_GE(label, 0) << f.text();
  // The text question's editor has the caret at once; it follows the typing.
  ASSERT_TRUE(f.caret);
  EXPECT_EQ(*f.caret, (::ow::tui::Position{0, static_cast<std::uint16_t>(label + 1)}));
  s.type("it is calm");
  f = draw(s, 100, 30);
  EXPECT_EQ(f.rows[label + 1], "it is calm");
  EXPECT_EQ(*f.caret, (::ow::tui::Position{10, static_cast<std::uint16_t>(label + 1)}));
  // Ctrl+Left goes back while the editor is focused; a plain Left moves in the text.
  s.type(kLeft);
  EXPECT_EQ(draw(s, 100, 30).caret->x, 9);
  s.type("\x1b[1;5D");
  EXPECT_EQ(draw(s, 100, 30).rows[0].substr(0, 15), "Question 1 of 2");
  s.type(kRight);
  s.type("\r");
  f = draw(s, 100, 30);
  EXPECT_EQ(f.rows[0], "Review answers");
  EXPECT_TRUE(f.has("1. Which colour?\nSelected: Red\n\n2. Why that one?\nCustom: it is calm\n")) << f.text();
  EXPECT_FALSE(f.caret);
  // Left on the review goes to the last question, not the first.
  s.type(kLeft);
  EXPECT_EQ(draw(s, 100, 30).rows[0].substr(0, 15), "Question 2 of 2");
  EXPECT_TRUE(respond_bodies(s).empty());
}

TEST(QuestionForm, EscAndCtrlCEmptyTheEditorBeforeTheyAct) {
  for (std::string_view clear : {kEsc, kCtrlC}) {
    SCOPED_TRACE(clear == kEsc ? "Esc" : "Ctrl+C");
    auto held = form_session({kColour});
    Session& s = *held;
    s.type(kDown);
    s.type(kDown);
    s.type(" ");  // ticks "Custom answer" and focuses its editor
    s.type("teal");
    Frame f = draw(s, 100, 30);
    EXPECT_TRUE(f.has("> [x] Custom answer\nCustom answer text (Shift+Enter/Alt+Enter newline, Ctrl+Up to exit):\nteal"))
        << f.text();
    s.type(clear);
    f = draw(s, 100, 30);
    EXPECT_TRUE(f.has("> [ ] Custom answer\n")) << f.text();
    EXPECT_FALSE(f.has("teal"));
    EXPECT_FALSE(f.has("Custom answer text"));
    EXPECT_TRUE(s.link.state.interrogative_takeover);
    EXPECT_TRUE(respond_bodies(s).empty());
    EXPECT_FALSE(s.link.state.status_flash && s.link.state.status_flash->text.find("again to quit") != std::string::npos);
  }
  // Ctrl+Up leaves the editor and unticks the row, keeping the text for a later tick.
  auto held = form_session({kColour});
  Session& s = *held;
  s.type(kDown);
  s.type(kDown);
  s.type(" ");
  s.type("sky");
  s.type(kCtrlUp);
  Frame f = draw(s, 100, 30);
  EXPECT_TRUE(f.has("> [ ] Custom answer\n")) << f.text();
  EXPECT_FALSE(f.caret);
  s.type(kTab);
  EXPECT_TRUE(draw(s, 100, 30).has("sky"));
}

TEST(QuestionForm, PastesAndKeysReachOnlyAFocusedEditor) {
  auto held = form_session({kColour});
  Session& s = *held;
  // No editor is focused: the paste is dropped and a letter changes nothing.
  s.type("\x1b[200~pasted\x1b[201~");
  s.type("x");
  s.type(kDown);
  s.type(kDown);
  s.type(kTab);
  s.type("\x1b[200~pasted\x1b[201~");
  Frame f = draw(s, 100, 30);
  EXPECT_TRUE(f.has("\npasted\n")) << f.text();
  EXPECT_FALSE(f.has("xpasted"));
  // The ticked custom text answers the question; a second Enter on the review sends nothing more.
  s.type("\r");
  EXPECT_TRUE(draw(s, 100, 30).has("Custom: pasted"));
  s.type("\r");
  s.type("\r");
  s.wait_requests(1);
  EXPECT_EQ(respond_bodies(s).size(), 1u);
  s.link.handle_next("InterrogativeResponded");
}

TEST(QuestionForm, MultiSelectAsksForAnAnswerOrASkip) {
  auto held = form_session({kSizes, kWhy});
  Session& s = *held;
  s.type("\r");
  Frame f = draw(s, 100, 30);
  EXPECT_EQ(f.rows[28], "select at least one answer, or press [Right] to skip") << f.text();
  // Right skips; the review then says the question has no answer.
  s.type(kRight);
  EXPECT_TRUE(draw(s, 100, 30).rows[28].empty());
  s.type("because");
  s.type("\r");
  f = draw(s, 100, 30);
  EXPECT_TRUE(f.has("1. Which sizes?\nNo answer.\n")) << f.text();

  auto last = form_session({kSizes});
  last->type("\r");
  EXPECT_EQ(draw(*last, 100, 30).rows[28], "select at least one answer");
}

TEST(QuestionForm, Layouts) {
  // The context starts on row 1 with no spacing up to 20 rows, on row 2 with a bold question
  // from 21 rows.
  for (std::uint16_t h : {20, 21}) {
    SCOPED_TRACE(h);
    auto held = form_session({kColour});
    Frame f = draw(*held, 100, h);
    const int context = f.row_of("We need a colour.");
    EXPECT_EQ(context, h == 20 ? 1 : 2) << f.text();
    const int question = f.row_of("Which colour?");
    ASSERT_GT(question, 0);
    EXPECT_EQ(f.buffer.at(0, static_cast<std::uint16_t>(question)).modifier.contains(::ow::tui::Modifier::kBold),
              h == 21);
  }
  {
    auto held = form_session({kNamed});
    Frame f = draw(*held, 100, 30);
    EXPECT_TRUE(f.has("Name it\n  [ ] Ex\nAnswer text (Shift+Enter/Alt+Enter newline):\n")) << f.text();
    EXPECT_FALSE(f.has("Custom answer"));
    // Without a context anywhere the form opens collapsed.
    EXPECT_TRUE(f.rows[0].ends_with("▲"));
    EXPECT_FALSE(f.has("Edit Custom"));
  }
  {
    // The daemon refuses free text where a question does not allow it, so no row offers it.
    const std::string closed = R"({"id":"c","question":"Pick","mode":"single_select","allow_free_text":false,)"
                               R"("options":[{"id":"x","label":"Ex","description":""}]})";
    auto held = form_session({closed});
    Session& s = *held;
    s.type(std::string(kDown));
    s.type(std::string(kTab));
    Frame f = draw(s, 100, 30);
    EXPECT_TRUE(f.has("Pick\n> [ ] Ex\n")) << f.text();
    EXPECT_FALSE(f.has("Custom answer"));
    EXPECT_FALSE(f.caret);
  }
  {
    // On the last of three questions the "Question" hint lists only the previous-question key.
    auto held = form_session({kSizes, kSizes, kSizes});
    Session& s = *held;
    EXPECT_TRUE(draw(s, 120, 30).has("[Left]/[Right] Question"));
    s.type(kRight);
    s.type(kRight);
    Frame f = draw(s, 120, 30);
    EXPECT_EQ(f.rows[0].substr(0, 15), "Question 3 of 3");
    EXPECT_TRUE(f.has("[Left] Question")) << f.text();
    EXPECT_FALSE(f.has("[Right] Question"));
  }
  {
    // A toggled context gives its rows back, and the collapsed form asks for fewer rows.
    auto held = form_session({kColour});
    Session& s = *held;
    InterrogativeTakeoverDrawer drawer(s.config.keyboard);
    EXPECT_EQ(drawer.height_request(s.link.state, 100), kHeightExpanded);
    s.link.state.interrogative_takeover->ask().toggle_context_collapse();
    EXPECT_EQ(drawer.height_request(s.link.state, 100), kHeightQuestionsCollapsed);
    EXPECT_FALSE(draw(s, 100, 30).has("We need a colour."));
  }
  {
    // Tiny areas draw without a failure; a payload without questions says so.
    auto held = form_session({kColour, kWhy});
    for (std::uint16_t w : {1, 5, 9})
      for (std::uint16_t h : {1, 2, 3}) draw(*held, w, h);
    auto empty = form_session({});
    Frame f = draw(*empty, 60, 6);
    EXPECT_EQ(f.rows[0], "Question requested");
    EXPECT_EQ(f.rows[1], "Missing question payload.");
  }
}

// A single-select question whose context is 30 lines, taller than any test's form.
std::string long_context_question() {
  std::string context;
  for (int i = 1; i <= 30; ++i) context += "line " + std::to_string(i) + "\\n\\n";
  return R"({"id":"long","question":"Go?","mode":"single_select","context":")" + context +
         R"(","options":[{"id":"y","label":"Yes","description":""}]})";
}

TEST(QuestionForm, TheContextScrollsByPageAndByWheel) {
  auto held = form_session({long_context_question()});
  Session& s = *held;
  Frame f = draw(s, 60, 14);
  EXPECT_TRUE(f.rows[1].starts_with("line 1 ")) << f.text();
  EXPECT_TRUE(f.has("█")) << f.text();  // the context's scrollbar
  const ScrollTriple first = *s.link.state.interrogative_takeover->ask().context_scroll(0);
  ASSERT_GT(first.viewport, 2u);
  // PageDown moves one viewport less a line; a wheel notch moves one line; both stop at the end.
  s.type("\x1b[6~");
  f = draw(s, 60, 14);
  EXPECT_EQ(s.link.state.interrogative_takeover->ask().context_scroll(0)->offset, first.viewport - 1);
  s.type("\x1b[<65;5;3M");
  draw(s, 60, 14);
  EXPECT_EQ(s.link.state.interrogative_takeover->ask().context_scroll(0)->offset, first.viewport);
  for (int i = 0; i < 20; ++i) s.type("\x1b[6~");
  f = draw(s, 60, 14);
  const ScrollTriple end = *s.link.state.interrogative_takeover->ask().context_scroll(0);
  EXPECT_EQ(end.offset, end.content - end.viewport);
  EXPECT_TRUE(f.has("line 30")) << f.text();
  // Hiding the context gives its rows back and starts it again from the top.
  s.type("\x1b[1;5P");  // Ctrl+F1, the sidebar chord
  EXPECT_TRUE(s.link.state.interrogative_takeover->ask().context_collapsed());
  EXPECT_EQ(s.link.state.interrogative_takeover->ask().context_scroll(0)->offset, 0u);
  EXPECT_FALSE(draw(s, 60, 14).has("line "));
}

// SGR mouse reports, columns and rows counted from 0 as the hit map counts them.
std::string mouse(char kind, std::uint16_t x, std::uint16_t y) {
  const int button = kind == 'd' ? 32 : 0;
  return fmt::format("\x1b[<{};{};{}{}", button, x + 1, y + 1, kind == 'r' ? 'm' : 'M');
}

TEST(QuestionForm, TheMouseTogglesAndDragsTheContext) {
  auto held = form_session({long_context_question()});
  Session& s = *held;
  const auto& ask = s.link.state.interrogative_takeover->ask();
  const auto& hits = s.link.state.viewport.hit_map;
  // The slot starts on row 2: row 1 is the rule above it, row 2 the header.
  Frame f = draw(s, 60, 16, 2);
  ASSERT_TRUE(f.rows[3].starts_with("line 1 ")) << f.text();
  const ScrollTriple t = *ask.context_scroll(0);
  ASSERT_GT(t.content, t.viewport);
  const auto track_top = std::uint16_t{3};
  const auto track_last = static_cast<std::uint16_t>(track_top + t.viewport - 1);
  const std::size_t hint = f.rows[2].find('[');
  ASSERT_NE(hint, std::string::npos) << f.rows[2];

  struct Cell {
    std::uint16_t x, y;
    HitTargetKind kind;
  };
  for (const Cell c : {Cell{0, 1, HitTargetKind::InterrogativeContextToggle},
                       Cell{59, 1, HitTargetKind::InterrogativeContextToggle},
                       Cell{static_cast<std::uint16_t>(hint), 2, HitTargetKind::InterrogativeContextToggle},
                       Cell{59, 2, HitTargetKind::InterrogativeContextToggle},  // the arrow
                       Cell{0, 2, HitTargetKind::None},                         // the title
                       Cell{0, track_top, HitTargetKind::InterrogativeContext},
                       Cell{58, track_last, HitTargetKind::InterrogativeContext},
                       Cell{59, track_top, HitTargetKind::InterrogativeContextScrollbar},
                       Cell{59, track_last, HitTargetKind::InterrogativeContextScrollbar},
                       Cell{59, static_cast<std::uint16_t>(track_last + 1), HitTargetKind::None}}) {
    EXPECT_EQ(hits.hit_test(c.x, c.y).kind, c.kind) << c.x << "," << c.y;
  }

  // A drag along the scrollbar: its last row shows the end, its top row the start; the
  // release after a drag counts too. A press alone moves nothing.
  const std::uint32_t end = t.content - t.viewport;
  s.type(mouse('p', 59, track_last));
  EXPECT_EQ(ask.context_scroll(0)->offset, 0u);
  s.type(mouse('d', 59, static_cast<std::uint16_t>(track_last - 1)));
  s.type(mouse('d', 59, track_last));
  EXPECT_EQ(ask.context_scroll(0)->offset, end);
  f = draw(s, 60, 16, 2);
  EXPECT_TRUE(f.has("line 30")) << f.text();
  EXPECT_EQ(hits.hit_test(0, track_top).first, end);  // the text region carries its offset
  s.type(mouse('d', 59, track_top));
  EXPECT_EQ(ask.context_scroll(0)->offset, 0u);
  const auto middle = static_cast<std::uint16_t>(track_top + (t.viewport - 1) / 2);
  s.type(mouse('r', 59, middle));
  EXPECT_EQ(ask.context_scroll(0)->offset, (middle - track_top) * end / (t.viewport - 1));
  // Dragging from the scrollbar into the text leaves the offset alone.
  const std::uint32_t kept = ask.context_scroll(0)->offset;
  s.type(mouse('p', 59, track_top));
  s.type(mouse('d', 20, track_last));
  s.type(mouse('r', 20, track_last));
  EXPECT_EQ(ask.context_scroll(0)->offset, kept);

  // A click on the hint hides the context and starts it from the top; one on the rule above
  // shows it again.
  s.type(mouse('p', static_cast<std::uint16_t>(hint), 2));
  s.type(mouse('r', static_cast<std::uint16_t>(hint), 2));
  EXPECT_TRUE(ask.context_collapsed());
  EXPECT_EQ(ask.context_scroll(0)->offset, 0u);
  f = draw(s, 60, 16, 2);
  EXPECT_FALSE(f.has("line ")) << f.text();
  EXPECT_TRUE(f.rows[2].ends_with("▲"));
  // Hidden, the context has no text or scrollbar regions; the toggle stays.
  EXPECT_EQ(hits.hit_test(59, track_top).kind, HitTargetKind::None);
  s.type(mouse('p', 10, 1));
  s.type(mouse('r', 10, 1));
  EXPECT_FALSE(ask.context_collapsed());
  EXPECT_TRUE(draw(s, 60, 16, 2).rows[3].starts_with("line 1 "));
  EXPECT_TRUE(respond_bodies(s).empty());
}

TEST(QuestionForm, AContextThatFitsHasNoScrollbarAndTheReviewNoRegions) {
  auto held = form_session({kColour});
  Session& s = *held;
  const auto& hits = s.link.state.viewport.hit_map;
  ASSERT_EQ(draw(s, 60, 30).row_of("We need a colour."), 2);
  EXPECT_EQ(hits.hit_test(58, 2).kind, HitTargetKind::InterrogativeContext);
  EXPECT_EQ(hits.hit_test(59, 2).kind, HitTargetKind::None);
  // The review screen has no header toggle and no context.
  s.type("\r");
  s.type("\r");
  Frame f = draw(s, 60, 30, 1);
  ASSERT_EQ(f.rows[1], "Review answers");
  EXPECT_TRUE(hits.regions().empty());
}

TEST(QuestionForm, HostileTextReachesNoCellAsAControl) {
  const std::string hostile = R"(\u001b[2J\u009b\u202e\tx)";
  const std::string question = R"({"id":"h","question":"Q)" + hostile + R"(","mode":"single_select","context":"C)" +
                               hostile + R"(","options":[{"id":"o","label":"L)" + hostile + R"(","description":"D)" +
                               hostile + R"(","justification":"J)" + hostile + R"("}]})";
  auto held = form_session({question});
  Session& s = *held;
  s.type("\r");
  s.type(std::string(kDown));
  s.type(std::string(kTab));
  s.type("\x1b[200~typed\x1b[2J\x1b[201~");
  for (bool review : {false, true}) {
    if (review) s.type("\r");
    Frame f = draw(s, 80, 30);
    EXPECT_EQ(f.has("Review answers"), review);
    EXPECT_TRUE(f.has("\xEF\xBF\xBD")) << f.text();  // U+FFFD stands for what was removed
    for (std::uint16_t y = 0; y < 30; ++y) {
      for (std::uint16_t x = 0; x < 80; ++x) {
        const std::string_view cell = f.buffer.at(x, y).symbol.view();
        for (std::size_t i = 0; i < cell.size(); ++i) {
          const auto c = static_cast<unsigned char>(cell[i]);
          EXPECT_FALSE(c < 0x20 || c == 0x7f) << "C0 at " << x << "," << y;
          // C1 controls are U+0080..U+009F: C2 80..C2 9F in UTF-8.
          EXPECT_FALSE(c == 0xc2 && i + 1 < cell.size() && static_cast<unsigned char>(cell[i + 1]) < 0xa0)
              << "C1 at " << x << "," << y;
        }
      }
    }
  }
}

TEST(QuestionForm, TheCopyTargetIsTheCurrentExplanation) {
  auto held = form_session({kColour, kWhy});
  Session& s = *held;
  EXPECT_EQ(interrogative_copy_target(s.link.state),
            (InterrogativeCopyTarget{"We need a **colour**.", "Copy explanation"}));
  s.type(std::string(kRight));
  EXPECT_FALSE(interrogative_copy_target(s.link.state));  // the text question has none
}

// Keeps what it was asked to copy and reports it sent.
class KeptClipboard final : public Clipboard {
 public:
  ClipboardWriteOutcome copy(std::string_view text, std::uint64_t) override {
    copied.emplace_back(text);
    return ClipboardWriteOutcome{ClipboardWriteOutcome::SentByEscape{text.size()}};
  }
  std::vector<std::string> copied;
};

TEST(QuestionForm, TheCopyKeyCopiesTheExplanationOrSaysThereIsNone) {
  auto held = form_session({kColour, kWhy});
  Session& s = *held;
  KeptClipboard clipboard;
  s.clipboard = &clipboard;
  const std::string ctrl_y = "\x19";
  s.type(ctrl_y);
  EXPECT_EQ(clipboard.copied, std::vector<std::string>{"We need a **colour**."});
  ASSERT_TRUE(s.link.state.status_flash);
  EXPECT_EQ(s.link.state.status_flash->text, "Copy explanation - 1 lines");
  s.type(std::string(kRight));
  s.type(ctrl_y);
  EXPECT_EQ(clipboard.copied.size(), 1u);
  EXPECT_EQ(s.link.state.status_flash->text, "No explanation to copy");
}

TEST(QuestionForm, TheCaretOfALongAnswerStaysInItsEditor) {
  auto held = form_session({kWhy});
  Session& s = *held;
  // Eight lines in an editor of a few rows: the editor scrolls, and the caret stays on the
  // last line, inside the editor.
  s.type("\x1b[200~1\n2\n3\n4\n5\n6\n7\n8\x1b[201~");
  Frame f = draw(s, 40, 20);
  ASSERT_TRUE(f.caret);
  const int label = f.row_of("Answer text");
  const int last = f.row_of("8");
  ASSERT_GT(last, label) << f.text();
  EXPECT_EQ(f.row_of("1"), -1) << f.text();
  EXPECT_LE(last - label, 6);
  EXPECT_EQ(*f.caret, (::ow::tui::Position{1, static_cast<std::uint16_t>(last)}));
  // The area shrinks to no room for the editor: no caret.
  EXPECT_FALSE(draw(s, 40, 3).caret);
}

}  // namespace
}  // namespace ow::cli::tui::question_form_test
