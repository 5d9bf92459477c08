#include "cli/tui/surface/notice_cards.hpp"

#include <gtest/gtest.h>

#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/goal_status_card.hpp"
#include "cli/tui/surface/surface_testing.hpp"
#include "core/error/provider_error.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/testing/test_backend.hpp"

namespace ow::cli::tui::notice_cards_test {
namespace {

namespace tk = ::ow::tui;
using namespace surface_testing;
using tk::NamedColor;
using tui_theme::ThemeToken;

const tui_theme::Theme& notice_theme() {
  static const tui_theme::Theme theme = snapshot_theme({
      {ThemeToken::body, NamedColor::White},
      {ThemeToken::muted, NamedColor::DarkGray},
      {ThemeToken::dim, NamedColor::Gray},
      {ThemeToken::error, NamedColor::Red},
      {ThemeToken::warning, NamedColor::Yellow},
      {ThemeToken::accent, NamedColor::Cyan},
      {ThemeToken::goal_accent, NamedColor::Magenta},
      {ThemeToken::tool_detail_bar, NamedColor::Blue},
      {ThemeToken::expansion_indicator, NamedColor::Green},
  });
  return theme;
}

struct Drawn {
  tk::Buffer buffer;
  std::vector<std::string> rows;
};

std::vector<std::string> rows_of(const tk::Buffer& b) {
  std::vector<std::string> out;
  for (std::uint16_t y = 0; y < b.area().height; ++y) {
    std::string row;
    for (std::uint16_t x = 0; x < b.area().width; ++x) row += b.cell({x, y})->symbol.view();
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out.push_back(row);
  }
  return out;
}

// The conversation's only card, head and body, at `width`.
Drawn draw(const Conversation& c, std::uint16_t width, bool expanded = false, std::string base = {}) {
  ConversationView view = c.view();
  view.base_directory = base;
  const std::vector<CardSlot> slots = card_keys(view, {});
  EXPECT_EQ(slots.size(), 1u);
  const std::unique_ptr<Card> card = make_card(slots.at(0), &view);
  CardRenderContext context;
  context.theme = &notice_theme();
  context.view = &view;
  context.expanded = expanded ? 1 : 0;
  const std::uint16_t rows = card->body_height(width, 0, context);
  tk::Buffer buffer(tk::Rect{0, 0, width, static_cast<std::uint16_t>(1 + rows)});
  card->render_head({0, 0, width, 1}, buffer, context);
  card->render_body({0, 1, width, rows}, buffer, context);
  tk::testing::TestBackend backend(width, buffer.area().height);
  EXPECT_TRUE(backend.draw(tk::Buffer(buffer.area()).diff(buffer)));
  return {backend.buffer(), rows_of(backend.buffer())};
}

Drawn draw_one(ConversationEntry e, std::uint16_t width = 40, bool expanded = false, std::string base = {}) {
  Conversation c;
  c.add(std::move(e));
  return draw(c, width, expanded, std::move(base));
}

using Rows = std::vector<std::string>;

TEST(NoticeCards, HeadsAndBodies) {
  using Out = entry::FeedbackDelivery::Outcome;
  const base::Uuid uuid = *base::parse_uuid("0b7c3f2e-1d2a-4b5c-8d9e-0f1a2b3c4d5e");
  struct Case {
    const char* name;
    ConversationEntry entry;
    std::uint16_t width;
    Rows rows;
  };
  const std::vector<Case> cases{
      {"provider unavailable", entry::ProviderNotice{"openai", "", "no key", false}, 40,
       {"openai unavailable", "┃ no key"}},
      {"provider with cached models", entry::ProviderNotice{"openai", "", "timed out", true}, 50,
       {"openai refresh failed; cached models available", "┃ timed out"}},
      {"provider code with a remedy", entry::ProviderNotice{"copilot", "copilot_catalog_empty", "no CLI", false}, 200,
       {"copilot unavailable", "┃ no CLI",
        std::string("┃ Remedy: ") + std::string(*core::copilot_remedy("copilot_catalog_empty"))}},
      {"symlink skipped", entry::SymlinkWarning{"/p/AGENTS.md", "AGENTS.md context file"}, 70,
       {"Symlink skipped: AGENTS.md context file", "┃ /p/AGENTS.md",
        "┃ Set daemon.follow_symlinks_for_configs to follow symlinks."}},
      {"a long path wraps at W - 2", entry::SymlinkWarning{"abcdefghij", "x"}, 6,
       {"Symlin", "┃ abcd", "┃ efgh", "┃ ij", "┃ Set", "┃ daem", "┃ on.f", "┃ ollo", "┃ w_sy", "┃ mlin", "┃ ks_f",
        "┃ or_c", "┃ onfi", "┃ gs", "┃ to", "┃ foll", "┃ ow", "┃ syml", "┃ inks", "┃ ."}},
      {"skill skipped", entry::SkillLoadWarning{".ostrawind/skills/bad/SKILL.md", "missing front matter"}, 40,
       {"Skill skipped: missing front matter", "┃ .ostrawind/skills/bad/SKILL.md", "┃ Fix this skill and /daemon-reload"}},
      {"config precedence", entry::ConfigPrecedenceWarning{"/c.toml", "fast"}, 200,
       {"Config precedence warning", "┃ /c.toml",
        "┃ Authored model groups take precedence over legacy `defaults.<tier>` entries (fast). Fix the conflict in "
        "config; /daemon-reload re-reads it."}},
      {"feedback submitted", entry::FeedbackSent{"ref-1", ""}, 60,
       {"Feedback submitted (double-click to copy reference ID)", "┃ Reference ID: ref-1"}},
      {"feedback not sent", entry::FeedbackDelivery{"f", "quota exceeded", Out::not_sent, std::nullopt}, 80,
       {"Feedback submission needs attention", "┃ Feedback was not sent: quota exceeded. You can edit and try again."}},
      {"feedback completed", entry::FeedbackDelivery{"f", "", Out::submitted, std::nullopt}, 40,
       {"Feedback submission needs attention", "┃ Feedback submission completed."}},
      {"feedback unconfirmed", entry::FeedbackDelivery{"f", "", Out::unconfirmed, uuid}, 200,
       {"Feedback submission needs attention",
        "┃ Feedback delivery is unconfirmed (reference ID: 0b7c3f2e-1d2a-4b5c-8d9e-0f1a2b3c4d5e). The event may or may "
        "not arrive."}},
      {"context clear without plan, expanded", entry::ContextClear{"/p/plan.md", std::nullopt}, 40,
       {"CONTEXT CLEARED BY USER"}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(draw_one(k.entry, k.width, true).rows, k.rows) << k.name;
  }
}

TEST(NoticeCards, BarWidthNeverBelowOne) {
  // W of 0, 1 and 2 all wrap at one column.
  for (const std::uint16_t w : {1, 2}) {
    const tui_text::CachedBody body = barred_body("ab", w, notice_theme(), ThemeToken::tool_detail_bar);
    ASSERT_EQ(body.rows.size(), 2u) << w;
    EXPECT_EQ(body.rows[0].spans.at(0).content, "┃");
    EXPECT_EQ(body.rows[0].spans.back().content, "a");
  }
  EXPECT_EQ(barred_body("ab", 0, notice_theme(), ThemeToken::tool_detail_bar).rows.size(), 2u);
}

TEST(NoticeCards, ContextClearWithPlan) {
  const Rows collapsed = draw_one(entry::ContextClear{"/p/plan.md", "# Plan\n\n- step one"}, 40).rows;
  EXPECT_EQ(collapsed, Rows{"CONTEXT CLEARED AND PLAN PROVIDED ▸"});
  const Rows expanded = draw_one(entry::ContextClear{"/p/plan.md", "# Plan\n\n- step one"}, 40, true).rows;
  ASSERT_GE(expanded.size(), 4u);
  EXPECT_EQ(expanded[0], "CONTEXT CLEARED AND PLAN PROVIDED ▾");
  EXPECT_EQ(expanded[1], "Plan file: /p/plan.md");
  EXPECT_EQ(expanded[2], "");
  EXPECT_NE(expanded[3].find("Plan"), std::string::npos);
  // Without a path the plan starts the body.
  const Rows no_path = draw_one(entry::ContextClear{std::nullopt, "just the plan"}, 40, true).rows;
  EXPECT_EQ(no_path, (Rows{"CONTEXT CLEARED AND PLAN PROVIDED ▾", "just the plan"}));
}

TEST(NoticeCards, GoldenScreens) {
  struct Case {
    const char* snap;
    ConversationEntry entry;
    std::uint16_t width;
    bool expanded;
  };
  const std::vector<Case> cases{
      {"notice_skill_skipped", entry::SkillLoadWarning{"/p/.ostrawind/skills/bad/SKILL.md", "missing front matter"}, 44,
       false},
      {"notice_context_clear_plan", entry::ContextClear{"/p/plan.md", "**Do** it"}, 40, true},
      {"notice_feedback_not_sent",
       entry::FeedbackDelivery{"f", "quota exceeded", entry::FeedbackDelivery::Outcome::not_sent, std::nullopt}, 40,
       false},
  };
  for (const Case& k : cases) {
    EXPECT_TRUE(tk::testing::matches_snapshot(draw_one(k.entry, k.width, k.expanded).buffer, snapshot(k.snap))) << k.snap;
  }
}

TEST(NoticeCards, InstructionFilesRelativeToTheProject) {
  const Rows rows =
      draw_one(entry::AgentInstructions{{"/work/p/AGENTS.md", "/work/p/sub/AGENTS.md", "/home/u/AGENTS.md"}, std::nullopt},
               40, false, "/work/p")
          .rows;
  EXPECT_EQ(rows, (Rows{"Discovered instruction files", "  └ AGENTS.md", "  └ sub/AGENTS.md", "  └ /home/u/AGENTS.md"}));
}

TEST(NoticeCards, MissingOrWrongEntryDrawsNothing) {
  Conversation c;
  c.add(entry::UserPrompt{"hi"});
  const ConversationView view = c.view();
  CardRenderContext context;
  context.theme = &notice_theme();
  context.view = &view;
  context.expanded = 1;
  const CardKey key{};
  const std::vector<std::unique_ptr<Card>> cards = [&] {
    std::vector<std::unique_ptr<Card>> out;
    for (const std::uint64_t index : {0, 7}) {
      out.push_back(std::make_unique<ProviderNoticeCard>(key, index));
      out.push_back(std::make_unique<SymlinkWarningCard>(key, index));
      out.push_back(std::make_unique<SkillLoadWarningCard>(key, index));
      out.push_back(std::make_unique<ConfigPrecedenceWarningCard>(key, index));
      out.push_back(std::make_unique<ContextClearCard>(key, index));
      out.push_back(std::make_unique<AgentInstructionsCard>(key, index));
      out.push_back(std::make_unique<GoalStatusCard>(key, index));
    }
    return out;
  }();
  for (const auto& card : cards) {
    tk::Buffer buffer(tk::Rect{0, 0, 20, 1});
    card->render_head({0, 0, 20, 1}, buffer, context);
    EXPECT_EQ(rows_of(buffer), Rows{""});
    EXPECT_EQ(card->body_height(20, 0, context), 0);
  }
  // The feedback card falls back to its submitted headline.
  tk::Buffer buffer(tk::Rect{0, 0, 60, 1});
  FeedbackSentCard(key, 0).render_head({0, 0, 60, 1}, buffer, context);
  EXPECT_EQ(rows_of(buffer), Rows{"Feedback submitted (double-click to copy reference ID)"});
}

// --- Goal status ------------------------------------------------------------------------------------

entry::GoalStatus goal(std::string message, std::uint8_t kind, std::optional<entry::GoalCardLimits> limits) {
  entry::GoalStatus g;
  g.status = "Goal blocked:";
  g.text = std::move(message);
  g.status_kind = kind;
  g.limits = limits;
  return g;
}

TEST(GoalStatusCard, Bodies) {
  const std::string fuel_tail = " continuations used; an agent resume spends one and never resets the budget";
  struct Case {
    const char* name;
    entry::GoalStatus goal;
    Rows rows;
  };
  const std::vector<Case> cases{
      {"message and a resume limit", goal("tests fail", 0, entry::GoalCardLimits{3, 10, 1, 4}),
       {"Goal blocked:", "┃ tests fail", "Agent resumes: 1 used of 3", "Fuel: 4 of 10" + fuel_tail}},
      {"status kind 1 hides the message", goal("tests fail", 1, entry::GoalCardLimits{3, 10, 1, 4}),
       {"Goal blocked:", "Agent resumes: 1 used of 3", "Fuel: 4 of 10" + fuel_tail}},
      {"a zero resume limit", goal("", 0, entry::GoalCardLimits{0, 10, 5, 0}),
       {"Goal blocked:", "Agent resumes: disabled (only the operator can resume a blocked goal)", "Fuel: 0 of 10" + fuel_tail}},
      {"no maxima", goal("", 0, entry::GoalCardLimits{std::nullopt, std::nullopt, 2, 7}),
       {"Goal blocked:", "Agent resumes: 2 used", "Fuel: 7" + fuel_tail}},
      {"neither message nor limits", goal("", 0, std::nullopt), {"Goal blocked:"}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(draw_one(k.goal, 200).rows, k.rows) << k.name;
  }
  EXPECT_TRUE(tk::testing::matches_snapshot(draw_one(goal("tests fail", 0, entry::GoalCardLimits{3, 10, 1, 4}), 40).buffer,
                                            snapshot("goal_status_blocked")));
}

}  // namespace
}  // namespace ow::cli::tui::notice_cards_test
