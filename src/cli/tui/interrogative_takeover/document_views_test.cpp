// The plan hand-off, goal proposal, clarification and plugin capability views: golden frames
// of the takeover area at the sizes that change their layout, and the rows each size gives.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "core/event/daemon_event.hpp"
#include "cli/tui/interrogative_takeover/render.hpp"
#include "cli/tui/links/takeover_text.hpp"
#include "cli/tui/state/state_testing.hpp"
#include "config/tui.hpp"
#include "tui_kit/terminal.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/testing/test_backend.hpp"

namespace ow::cli::tui {
namespace document_views_test {

using ::ow::tui::Buffer;

std::filesystem::path snap(const std::string& name) {
  return std::filesystem::path(OW_SOURCE_DIR) / "src/cli/tui/interrogative_takeover/testdata" / (name + ".snap");
}

std::string numbered_plan(int lines) {
  std::string text;
  for (int i = 1; i <= lines; ++i) text += fmt::format("Step {} of the plan.\n\n", i);
  return text;
}

PendingInterrogative interrogative(core::InterrogativeType type, std::string_view kind, std::string_view extra) {
  const std::string json = fmt::format(
      R"({{"type":"interrogative","prompt_id":"{}","interrogative_id":"{}","question":"Which one?",)"
      R"("interrogative_type":"{}"{}}})",
      testing::pid(1).to_string(), testing::iid(1).to_string(), kind, extra);
  auto event = std::make_shared<const core::DaemonEvent>(rl::from_json<core::DaemonEvent>(json));
  return PendingInterrogative{testing::iid(1), type, "Which one?", testing::pid(1), std::nullopt, std::nullopt, event};
}

PendingInterrogative plan(const std::string& text) {
  boost::json::string quoted(text);
  return interrogative(
      core::InterrogativeType::plan_handoff, "plan_handoff",
      fmt::format(R"(,"plan_handoff":{{"plan_path":"/p/plan.md","display_path":"plan.md","plan_text":{},)"
                  R"("target_facet":"code","title":"Plan","action_labels":{{)"
                  R"("implement_new_context":"Implement plan with a new context",)"
                  R"("implement_current_context":"Implement plan within current context",)"
                  R"j("cancel":"Refuse (Tab to add feedback)",)j"
                  R"j("refuse":"Feedback (Shift+Enter/Alt+Enter newline, Ctrl+Up to exit):"}}}})j",
                  boost::json::serialize(quoted)));
}

PendingInterrogative goal(const std::string& summary) {
  return interrogative(core::InterrogativeType::goal_proposal, "goal_proposal",
                       fmt::format(R"(,"goal_proposal":{{"proposed_summary":{},"title":"",)"
                                   R"("action_labels":{{"accept":"Accept","reject":"Reject"}}}})",
                                   boost::json::serialize(boost::json::string(summary))));
}

PendingInterrogative capability(std::string_view capabilities, std::string_view signature) {
  return interrogative(core::InterrogativeType::capability, "capability",
                       fmt::format(R"(,"extension_context":{{"extension_name":"fetcher","capabilities":{},)"
                                   R"("manifest_summary":"fetcher pulls web pages"{}}})",
                                   capabilities, signature));
}

PendingInterrogative clarification(std::string_view options) {
  return interrogative(core::InterrogativeType::clarification, "clarification",
                       options.empty() ? std::string() : fmt::format(R"(,"clarification_options":{})", options));
}

Buffer draw(AppState& state, std::uint16_t width, std::uint16_t height) {
  ::ow::tui::Terminal<::ow::tui::testing::TestBackend> terminal(::ow::tui::testing::TestBackend(width, height));
  config::TuiConfig config;
  TakeoverDrawReport report;
  EXPECT_TRUE(terminal.draw([&](::ow::tui::Frame& frame) {
    report = render_takeover(state, config.keyboard, frame, frame.area());
  }));
  if (state.interrogative_takeover) state.interrogative_takeover->apply_draw_report(report);
  return terminal.backend().buffer();
}

std::string row(const Buffer& b, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = 0; x < b.area().width; ++x) out += b.at(x, y).symbol.view();
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

AppState shown(PendingInterrogative p, bool context_clear_disabled = false) {
  AppState state = testing::fresh();
  state.context_clear_disabled = context_clear_disabled;
  state.show_or_queue_interrogative(std::move(p));
  return state;
}

TEST(DocumentViews, GoldenFrames) {
  struct Row {
    std::string name;
    PendingInterrogative pending;
    std::uint16_t width, height;
    bool context_clear_disabled = false;
  };
  const std::vector<Row> rows = {
      {"plan_20_rows", plan(numbered_plan(60)), 80, 20},
      {"plan_13_rows", plan(numbered_plan(60)), 80, 13},
      {"plan_short", plan("# Plan\n\nOne step."), 80, 20},
      {"plan_two_decisions", plan(numbered_plan(60)), 80, 20, true},
      {"plan_missing", interrogative(core::InterrogativeType::plan_handoff, "plan_handoff", ""), 80, 10},
      {"goal_11_rows", goal(numbered_plan(10)), 80, 11},
      {"goal_missing", interrogative(core::InterrogativeType::goal_proposal, "goal_proposal", ""), 80, 8},
      {"capability_unknown_signature", capability(R"(["network"])", ""), 80, 8},
      {"capability_signed", capability(R"(["network","shell"])", R"(,"signature":{"status":"signed","identity":"Acme"})"),
       80, 10},
      {"capability_unsigned_none", capability("[]", R"(,"signature":{"status":"unsigned"})"), 80, 8},
      {"clarification_options",
       clarification(R"([{"key":"a","label":"Alpha"},{"key":"b","label":"Beta"},{"key":"c","label":"Gamma"}])"), 80,
       6},
      {"clarification_text", clarification(""), 80, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AppState state = shown(r.pending, r.context_clear_disabled);
    EXPECT_TRUE(::ow::tui::testing::matches_snapshot(draw(state, r.width, r.height), snap(r.name)));
  }
}

// At 20 rows with three decisions the body has rows 3 to 9 and the decisions rows 12 to 14; at
// 13 rows there is no body; a plan that fits draws no scrollbar.
TEST(DocumentViews, PlanRowsBySize) {
  AppState state = shown(plan(numbered_plan(60)));
  Buffer b = draw(state, 80, 20);
  EXPECT_EQ(row(b, 0), "Approve plan?");
  EXPECT_TRUE(row(b, 1).starts_with("Target: code    Plan: plan.md")) << row(b, 1);
  EXPECT_TRUE(row(b, 1).ends_with("▼")) << row(b, 1);
  EXPECT_EQ(row(b, 2), "");
  EXPECT_TRUE(row(b, 3).starts_with("Step 1 of the plan.")) << row(b, 3);
  EXPECT_NE(row(b, 9), "");
  EXPECT_EQ(row(b, 10), "");
  EXPECT_EQ(row(b, 11), "");
  EXPECT_EQ(row(b, 12), "> 1. Implement plan with a new context");
  EXPECT_EQ(row(b, 13), "  2. Implement plan within current context");
  EXPECT_EQ(row(b, 14), "  3. Refuse (Tab to add feedback)");
  EXPECT_EQ(row(b, 15), "Feedback (Shift+Enter/Alt+Enter newline, Ctrl+Up to exit):");
  EXPECT_EQ(b.at(79, 3).symbol.view(), "█") << "a 60-line plan overflows its 7 rows";
  const ScrollTriple& t = state.interrogative_takeover->plan_scroll();
  EXPECT_EQ(t.viewport, 7u);
  EXPECT_EQ(t.content, 119u);

  // PageDown moves a page less one row.
  EXPECT_TRUE(state.interrogative_takeover->scroll_plan(6));
  b = draw(state, 80, 20);
  EXPECT_TRUE(row(b, 3).starts_with("Step 4 of the plan.")) << row(b, 3);

  AppState small = shown(plan(numbered_plan(60)));
  b = draw(small, 80, 13);
  for (std::uint16_t y = 2; y < 5; ++y) EXPECT_EQ(row(b, y), "") << y;
  EXPECT_EQ(row(b, 5), "> 1. Implement plan with a new context");

  AppState fits = shown(plan("One step."));
  b = draw(fits, 80, 20);
  EXPECT_EQ(row(b, 3), "One step.");
  for (std::uint16_t y = 3; y < 10; ++y) EXPECT_NE(b.at(79, y).symbol.view(), "│") << y;

  AppState two = shown(plan(numbered_plan(60)), true);
  b = draw(two, 80, 20);
  EXPECT_EQ(row(b, 13), "> 1. Implement plan within current context");
  EXPECT_EQ(row(b, 14), "  2. Refuse (Tab to add feedback)");
  EXPECT_EQ(two.interrogative_takeover->plan_scroll().viewport, 8u) << "the 7-row block gives the body a row";
}

TEST(DocumentViews, CollapsingThePlanHidesItsHints) {
  AppState state = shown(plan(numbered_plan(60)));
  Buffer b = draw(state, 200, 20);
  EXPECT_NE(row(b, 19).find("Scroll Plan"), std::string::npos) << row(b, 19);
  EXPECT_NE(row(b, 19).find("Copy Plan"), std::string::npos);
  EXPECT_NE(row(b, 19).find("[1-3] Choose"), std::string::npos);
  EXPECT_NE(row(b, 19).find("[Tab] Refuse/Edit"), std::string::npos);
  state.interrogative_takeover->toggle_context_collapse(false);
  b = draw(state, 200, 20);
  EXPECT_EQ(row(b, 19).find("Scroll Plan"), std::string::npos) << row(b, 19);
  EXPECT_EQ(row(b, 19).find("Copy Plan"), std::string::npos);
  EXPECT_TRUE(row(b, 1).ends_with("▲"));
  EXPECT_EQ(row(b, 3), "");
}

TEST(DocumentViews, GoalAndCapabilityRows) {
  AppState g = shown(goal(numbered_plan(10)));
  Buffer b = draw(g, 80, 11);
  EXPECT_EQ(row(b, 0), "Accept this goal?");
  EXPECT_TRUE(row(b, 2).starts_with("Step 1")) << row(b, 2);
  EXPECT_NE(row(b, 8), "");
  EXPECT_EQ(row(b, 9), "");
  EXPECT_EQ(g.interrogative_takeover->goal_scroll().viewport, 7u);
  EXPECT_TRUE(row(b, 10).ends_with("No (Esc)")) << row(b, 10);

  AppState c = shown(capability(R"(["network"])", ""));
  b = draw(c, 80, 8);
  EXPECT_EQ(row(b, 0), "Plugin capability approval");
  EXPECT_EQ(row(b, 1), "fetcher pulls web pages");
  EXPECT_EQ(row(b, 2), "");
  EXPECT_EQ(row(b, 3), "Requested capabilities:");
  EXPECT_EQ(row(b, 4), "- network: Make network requests.");

  AppState signed_one = shown(capability(R"(["network","shell"])", R"(,"signature":{"status":"signed","identity":"Acme"})"));
  b = draw(signed_one, 80, 10);
  EXPECT_EQ(row(b, 2), "signed by Acme");
  EXPECT_EQ(row(b, 4), "Requested capabilities:");
  EXPECT_EQ(row(b, 5), "- network: Make network requests.");
  EXPECT_EQ(row(b, 6), "- shell: Run shell commands.");
}

TEST(DocumentViews, ClarificationRows) {
  AppState state = shown(
      clarification(R"([{"key":"a","label":"Alpha"},{"key":"b","label":"Beta"},{"key":"c","label":"Gamma"}])"));
  state.interrogative_takeover->select_next_option(3, false);
  Buffer b = draw(state, 80, 6);
  EXPECT_EQ(row(b, 0), "Clarification requested");
  EXPECT_EQ(row(b, 1), "Which one?");
  EXPECT_EQ(row(b, 2), "  1. a - Alpha");
  EXPECT_EQ(row(b, 3), "> 2. b - Beta");
  EXPECT_EQ(row(b, 4), "  3. c - Gamma");
  EXPECT_NE(row(b, 5).find("[1-3] Choose"), std::string::npos) << row(b, 5);

  AppState text = shown(clarification(""));
  b = draw(text, 80, 5);
  EXPECT_EQ(row(b, 2), "Type a response.");
  EXPECT_EQ(text.interrogative_takeover->answer_rect(), (::ow::tui::Rect{0, 3, 80, 1}));
}

TEST(DocumentViews, SmallHelpers) {
  EXPECT_EQ(number_key_label(0), "1");
  EXPECT_EQ(number_key_label(1), "1");
  EXPECT_EQ(number_key_label(3), "1-3");
  EXPECT_EQ(number_key_label(12), "1-9");
  struct Row {
    std::uint16_t height;
    std::optional<::ow::tui::Rect> rect;
  };
  for (const Row& r : {Row{3, std::nullopt}, Row{4, std::nullopt}, Row{5, ::ow::tui::Rect{0, 3, 10, 1}},
                       Row{12, ::ow::tui::Rect{0, 3, 10, 8}}}) {
    EXPECT_EQ(clarification_text_rect(::ow::tui::Rect{0, 0, 10, r.height}), r.rect) << r.height;
  }
}

}  // namespace document_views_test
}  // namespace ow::cli::tui
