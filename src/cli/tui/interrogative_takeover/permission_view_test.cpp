// The permission view and its choices: golden frames of the takeover area at the sizes that
// change its layout, and tables of the numbering, the recommended rule and the fences.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/record/api.hpp"
#include "cli/tui/interrogative_takeover/permission_choices.hpp"
#include "cli/tui/interrogative_takeover/render.hpp"
#include "cli/tui/interrogative_takeover/screen_drawer.hpp"
#include "cli/tui/layout/screen_renderer.hpp"
#include "cli/tui/state/state_testing.hpp"
#include "config/tui.hpp"
#include "tui_kit/terminal.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/testing/test_backend.hpp"

namespace ow::cli::tui {
namespace {

using ::ow::tui::Buffer;
using ::ow::tui::Rect;

std::filesystem::path snap(const std::string& name) {
  return std::filesystem::path(OW_SOURCE_DIR) / "src/cli/tui/interrogative_takeover/testdata" / (name + ".snap");
}

struct Fixture {
  std::string tool = "shell_exec";
  std::string input = R"({"command":"ls -la src"})";
  std::optional<std::string> keep = R"(["session","project_local","user_local"])";
  std::string floor = R"({"tool_name":"shell_exec","subject_kind":"shell_structural","subject":"ls -la src"})";
  std::string extra;  // more members of the event
};

PendingInterrogative permission(const Fixture& f) {
  std::string rule;
  if (f.keep) {
    rule = fmt::format(R"(,"permission_candidate_rule":{{"candidate_rule_raw":"r","candidate_rule_resolved_today":"r",)"
                       R"("keep_targets":{},"default_target":"session","floor_context":{}}})",
                       *f.keep, f.floor);
  }
  const std::string json = fmt::format(
      R"({{"type":"interrogative","prompt_id":"{}","interrogative_id":"{}","question":"Run this?",)"
      R"("interrogative_type":"permission","permission_tool_call":{{"tool_use_id":"call_7","tool_name":"{}",)"
      R"("input":{}}}{}{}}})",
      testing::pid(1).to_string(), testing::iid(1).to_string(), f.tool, f.input, rule, f.extra);
  auto event = std::make_shared<const core::DaemonEvent>(rl::from_json<core::DaemonEvent>(json));
  return PendingInterrogative{testing::iid(1), core::InterrogativeType::permission, "Run this?",
                              testing::pid(1), std::nullopt, std::nullopt, event};
}

// The record the reducer builds for an event, with the question text the views read.
PendingInterrogative reducer_record(const core::DaemonEvent& event) {
  PendingInterrogative p;
  p.id = testing::iid(1);
  if (const auto* e = event.get_if<core::DaemonEvent::Interrogative>()) {
    p.type = e->interrogative_type;
    p.question = e->question;
  } else {
    p.type = core::InterrogativeType::clarification;
    p.question = event.get_if<core::DaemonEvent::AskUserQuestion>()->payload->questions.front().question;
  }
  p.event = std::make_shared<const core::DaemonEvent>(event);
  return p;
}

struct Drawn {
  Buffer buffer;
  TakeoverDrawReport report;
};

// One frame through a terminal on the test backend, as the screen draws it; the backend's
// buffer is what reached the "screen".
Drawn draw(AppState& state, std::uint16_t width, std::uint16_t height) {
  ::ow::tui::Terminal<::ow::tui::testing::TestBackend> terminal(::ow::tui::testing::TestBackend(width, height));
  config::TuiConfig config;
  TakeoverDrawReport report;
  const auto drawn = terminal.draw([&](::ow::tui::Frame& frame) {
    report = render_takeover(state, config.keyboard, frame, frame.area());
  });
  EXPECT_TRUE(drawn);
  return Drawn{terminal.backend().buffer(), report};
}

std::string row(const Buffer& b, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = 0; x < b.area().width; ++x) out += b.at(x, y).symbol.view();
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

AppState shown(const Fixture& f) {
  AppState state = testing::fresh();
  state.show_or_queue_interrogative(permission(f));
  return state;
}

TEST(PermissionView, GoldenFrames) {
  struct Row {
    std::string name;
    Fixture fixture;
    std::uint16_t width, height;
  };
  Fixture classifier;
  classifier.extra =
      R"(,"permission_classifier_unsure_report":{"risk_level":"high","user_permissiveness_level":"low",)"
      R"("explanation":"Lists a directory outside the usual build tree."})";
  Fixture session_and_user;
  session_and_user.keep = R"(["session","user_local"])";
  Fixture one_time;
  one_time.keep = "[]";
  Fixture grep;
  grep.tool = "grep";
  grep.input = R"({"pattern":"TODO","path":"src/**"})";
  grep.floor = R"({"tool_name":"grep","subject_kind":"path","subject":"src/**"})";
  Fixture hostile;
  hostile.input = R"({"command":"echo \u001b[2J \u009b31m ````"})";
  const std::vector<Row> rows = {
      {"permission_full", Fixture{}, 120, 30},
      {"permission_classifier", classifier, 100, 34},
      {"permission_classifier_dropped_12_rows", classifier, 100, 12},
      {"permission_session_and_user", session_and_user, 100, 30},
      {"permission_one_time", one_time, 100, 20},
      {"permission_tool_call_yaml", grep, 100, 30},
      {"permission_hostile_command", hostile, 100, 30},
      {"permission_6_rows", Fixture{}, 60, 6},
      {"permission_4_rows", Fixture{}, 60, 4},
      {"permission_3_rows_narrow", Fixture{}, 10, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AppState state = shown(r.fixture);
    const Drawn d = draw(state, r.width, r.height);
    EXPECT_TRUE(::ow::tui::testing::matches_snapshot(d.buffer, snap(r.name)));
  }
}

TEST(PermissionView, WhereTheCommandShowsAtEachHeight) {
  struct Row {
    std::uint16_t height;
    std::optional<std::uint16_t> preview_row;   // the command's first line, rendered as code
    std::optional<std::uint16_t> one_line_row;  // the command on one line
    bool preview, visible;
    std::string input = R"({"command":"ls -la src"})";
  };
  const std::string two_lines = R"({"command":"ls -la src\npwd"})";
  const std::vector<Row> rows = {
      {30, 4, std::nullopt, true, true},
      {12, 4, std::nullopt, true, true},
      // One row of preview shows a one-line command whole; of a longer one only its first line.
      {7, 4, std::nullopt, true, true},
      {7, 4, 2, true, true, two_lines},
      {6, std::nullopt, 2, false, true},
      {5, std::nullopt, 2, false, true},
      {4, std::nullopt, 2, false, true},
      {3, std::nullopt, std::nullopt, false, false},
      {1, std::nullopt, std::nullopt, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.height << " rows, " << r.input);
    Fixture f;
    f.input = r.input;
    AppState state = shown(f);
    const Drawn d = draw(state, 120, r.height);
    EXPECT_EQ(d.report.command_visible, r.visible);
    EXPECT_EQ(d.report.preview.viewport > 0, r.preview);
    if (r.preview_row) {
      // The scrollbar of a longer command aside.
      std::string shown = row(d.buffer, *r.preview_row);
      if (shown.ends_with("█")) shown.resize(shown.size() - std::string_view("█").size());
      while (shown.ends_with(' ')) shown.pop_back();
      EXPECT_EQ(shown, "ls -la src");
    }
    if (r.one_line_row) {
      EXPECT_EQ(row(d.buffer, *r.one_line_row), r.input == two_lines ? "ls -la src pwd" : "ls -la src");
    } else if (r.visible) {
      EXPECT_EQ(row(d.buffer, 2), "");
    }
    for (std::uint16_t y = 0; y < r.height; ++y) EXPECT_FALSE(row(d.buffer, y).starts_with("```")) << y;
    if (!r.visible) {
      const std::uint16_t notice = r.height >= 3 ? 1 : 0;
      EXPECT_EQ(row(d.buffer, notice), kEnlargeToSeeCommand);
    }
  }
}

TEST(PermissionView, TheTwelveRowPreviewShrinksAndScrolls) {
  Fixture f;
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += fmt::format("echo line {}\\n", i);
  f.input = fmt::format(R"({{"command":"{}"}})", lines);
  AppState state = shown(f);
  Drawn d = draw(state, 80, 12);
  EXPECT_EQ(d.report.preview.viewport, 6u);  // rows 4..9, the hint row and the row above it left
  EXPECT_EQ(d.report.preview.content, 41u);   // 40 lines and the empty last one, without fences
  EXPECT_TRUE(row(d.buffer, 4).starts_with("echo line 0 "));
  EXPECT_TRUE(row(d.buffer, 4).ends_with("█"));
  state.interrogative_takeover->apply_draw_report(d.report);
  EXPECT_TRUE(state.interrogative_takeover->scroll_permission(100));
  d = draw(state, 80, 12);
  EXPECT_EQ(d.report.preview.offset, 35u);
  EXPECT_TRUE(row(d.buffer, 8).starts_with("echo line 39 "));
  EXPECT_TRUE(row(d.buffer, 9).ends_with("█")) << "the thumb at the bottom of the track";
}

TEST(PermissionView, TheMonitorRowIsDimWhileItProposesTheCurrentMode) {
  AppState state = shown(Fixture{});
  const auto dim = state.theme.to_style(tui_theme::ThemeToken::dim);
  Drawn d = draw(state, 100, 30);
  std::uint16_t y = 0;
  while (y < 30 && !row(d.buffer, y).starts_with("  6. Allow and switch")) ++y;
  ASSERT_LT(y, 30);
  EXPECT_EQ(row(d.buffer, y), "  6. Allow and switch permission mode to: standard  [Left] and [Right] to cycle");
  EXPECT_EQ(d.buffer.at(2, y).fg, dim.fg);
  const auto offered = offered_permission_ids(candidate_rule(*state.pending_interrogative));
  state.interrogative_takeover->select_permission_choice(kDenyChoice, offered);
  state.interrogative_takeover->permission_select_next(offered, core::PermissionMonitorMode::standard);
  d = draw(state, 100, 30);
  EXPECT_EQ(row(d.buffer, y), "> 6. Allow and switch permission mode to: bypass  [Left] and [Right] to cycle");
  EXPECT_EQ(row(d.buffer, y - 1), "  5. No") << "no choice marked while the row has the focus";
}

TEST(TakeoverViews, YesNoClarificationAndQuestionFrames) {
  struct Row {
    std::string name;
    std::string event;
    std::optional<std::string> subagent;
  };
  const std::string head = fmt::format(R"("prompt_id":"{}","interrogative_id":"{}")", testing::pid(1).to_string(),
                                       testing::iid(1).to_string());
  const std::vector<Row> rows = {
      {"confirmation", R"({"type":"interrogative",)" + head +
                           R"(,"question":"Delete the branch\nand its \u001b[31mremote?","interrogative_type":"confirmation"})",
       std::nullopt},
      {"permission_without_tool_call",
       R"({"type":"interrogative",)" + head + R"(,"question":"Allow network access?","interrogative_type":"permission"})",
       "scout"},
      {"clarification_one_option", R"({"type":"interrogative",)" + head +
                                       R"(,"question":"Which file?","interrogative_type":"clarification",)"
                                       R"("clarification_options":[{"key":"a","label":"a.txt"}]})",
       std::nullopt},
      {"ask_user_question_text_question",
       R"({"type":"ask_user_question",)" + head +
           R"(,"payload":{"questions":[{"id":"q","question":"Colour?","mode":"text","options":[]}]}})",
       std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto event = std::make_shared<const core::DaemonEvent>(rl::from_json<core::DaemonEvent>(r.event));
    auto record = reducer_record(*event);
    record.subagent_handle = r.subagent;
    AppState state = testing::fresh();
    state.show_or_queue_interrogative(record);
    const Drawn d = draw(state, 40, 6);
    EXPECT_TRUE(::ow::tui::testing::matches_snapshot(d.buffer, snap("takeover_" + r.name)));
    EXPECT_FALSE(d.report.command_visible);
  }
}

TEST(PermissionChoices, NumberingFollowsTheKeepTargets) {
  using core::PersistenceTarget;
  struct Row {
    std::optional<std::vector<PersistenceTarget>> keep;
    std::vector<std::uint8_t> ids;
  };
  const std::vector<Row> rows = {
      {std::nullopt, {0, 4}},
      {std::vector<PersistenceTarget>{}, {0, 4}},
      {std::vector{PersistenceTarget::session, PersistenceTarget::user_local}, {0, 1, 3, 4}},
      {std::vector{PersistenceTarget::project, PersistenceTarget::user}, {0, 4}},
      {std::vector{PersistenceTarget::user_local, PersistenceTarget::project_local, PersistenceTarget::session},
       {0, 1, 2, 3, 4}},
  };
  for (const Row& r : rows) {
    std::optional<core::PermissionCandidateRuleContext> rule;
    if (r.keep) rule = core::PermissionCandidateRuleContext{"r", "r", *r.keep, PersistenceTarget::session, {}};
    EXPECT_EQ(offered_permission_ids(rule ? &*rule : nullptr), r.ids);
  }
  AppState state = shown(Fixture{.keep = R"(["session","user_local"])"});
  const Drawn d = draw(state, 100, 30);
  std::vector<std::string> choice_rows;
  for (std::uint16_t y = 0; y < 30; ++y) {
    const std::string text = row(d.buffer, y);
    if (text.size() > 3 && text[2] >= '1' && text[2] <= '6' && text[3] == '.') choice_rows.push_back(text);
  }
  EXPECT_EQ(choice_rows, (std::vector<std::string>{"> 1. Allow", "  2. Allow for session",
                                                   "  4. Allow forever for this user", "  5. No",
                                                   "  6. Allow and switch permission mode to: standard  [Left] and "
                                                   "[Right] to cycle"}));
}

TEST(PermissionChoices, TheRecommendedRule) {
  struct Row {
    core::PermissionCandidateRuleFloorContext floor;
    std::string yaml;
  };
  const std::vector<Row> rows = {
      {{"grep", "path", "src/**"}, "version: 1\nfilesystem:\n  allow:\n    - access:\n        - read\n      path: \"src/**\"\n"},
      {{"file_edit", "path", "docs/a.md"},
       "version: 1\nfilesystem:\n  allow:\n    - access:\n        - read\n        - write\n      path: docs/a.md\n"},
      {{"shell_exec", "shell_structural", "cargo test"},
       "allow:\n  - tool: shell_exec\n    args:\n      command_tokens:\n        - cargo\n        - test\n"},
      {{"web_fetch", "url", "https://example.com/*"}, "allow:\n  - tool: web_fetch\n    args:\n      url: \"https://example.com/*\"\n"},
      {{"shell_exec", std::nullopt, std::nullopt}, "allow:\n  - tool: shell_exec\n"},
      {{"shell_exec", "opaque", "x"}, "allow:\n  - tool: shell_exec\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.floor.tool_name + " " + r.floor.subject_kind.value_or("-"));
    const core::PermissionCandidateRuleContext rule{"raw", "resolved", {core::PersistenceTarget::session},
                                                    core::PersistenceTarget::session, r.floor};
    EXPECT_EQ(recommendation_text(&rule), r.yaml);
  }
  EXPECT_EQ(recommendation_text(nullptr), "# No recommended rule was provided.\n");
}

TEST(PermissionChoices, FencesAndLabels) {
  struct Fence {
    std::string text, fence;
  };
  for (const Fence& f : std::vector<Fence>{{"ls", "```"}, {"a `` b", "```"}, {"a ``` b", "````"},
                                           {"x ```` y `` z", "`````"}}) {
    EXPECT_EQ(backtick_fence(f.text), f.fence) << f.text;
  }
  EXPECT_EQ(risk_label({core::ClassifierRiskLevel::critical}), "critical");
  EXPECT_EQ(risk_label({std::string("\x1b[31mbad")}), "\xEF\xBF\xBD[31mbad");
  EXPECT_EQ(risk_label({std::string()}), "unknown");
  EXPECT_EQ(permissiveness_label({core::ClassifierPermissivenessLevel::unknown}), "unknown");
  EXPECT_EQ(permissiveness_label({std::string("lax")}), "lax");
}

}  // namespace
}  // namespace ow::cli::tui

namespace ow::cli::tui {
namespace {

// The screen's takeover slot draws the view in place of the prompt, and the frame's report
// reaches the takeover, so the allow choices open only once the command was on screen.
TEST(TakeoverSlot, TheScreenDrawsThePermissionAndMarksItsCommandSeen) {
  AppState state = shown(Fixture{});
  ASSERT_TRUE(state.interrogative_takeover);
  EXPECT_FALSE(state.interrogative_takeover->command_visible());
  config::TuiConfig config;
  ScreenRenderer screen(config);
  InterrogativeTakeoverDrawer drawer(config.keyboard);
  screen.drawers().takeover = &drawer;
  ::ow::tui::Terminal<::ow::tui::testing::TestBackend> terminal(::ow::tui::testing::TestBackend(120, 40));
  ASSERT_TRUE(terminal.draw([&](::ow::tui::Frame& frame) { (void)screen.render(state, frame); }));
  const Buffer& b = terminal.backend().buffer();
  std::string all;
  for (std::uint16_t y = 0; y < b.area().height; ++y) all += row(b, y) + "\n";
  EXPECT_NE(all.find("Permission requested"), std::string::npos) << all;
  EXPECT_NE(all.find("ls -la src"), std::string::npos) << all;
  EXPECT_TRUE(state.interrogative_takeover->command_visible());
}

}  // namespace
}  // namespace ow::cli::tui
