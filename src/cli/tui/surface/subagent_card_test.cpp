#include "cli/tui/surface/subagent_card.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/surface_testing.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/testing/test_backend.hpp"

namespace ow::cli::tui::subagent_card_test {
namespace {

namespace tk = ::ow::tui;
using namespace surface_testing;
using tk::NamedColor;
using tui_theme::ThemeToken;
using Rows = std::vector<std::string>;

const tui_theme::Theme& subagent_theme() {
  static const tui_theme::Theme theme = snapshot_theme({
      {ThemeToken::body, NamedColor::White},
      {ThemeToken::muted, NamedColor::DarkGray},
      {ThemeToken::dim, NamedColor::Gray},
      {ThemeToken::subagent_chrome, NamedColor::Cyan},
      {ThemeToken::success, NamedColor::Green},
      {ThemeToken::error, NamedColor::Red},
      {ThemeToken::warning, NamedColor::Yellow},
      {ThemeToken::expansion_indicator, NamedColor::Blue},
  });
  return theme;
}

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

// The last entry's card, after the entries before it (a launching call, say).
tk::Buffer draw(AppState& state, bool expanded, std::uint16_t width = 90) {
  state.rebuild_card_lookups();
  const ConversationView view = ConversationView::from_app_state(state);
  const std::vector<CardSlot> slots = card_keys(view, {});
  const CardSlot& slot = slots.back();
  const std::unique_ptr<Card> card = make_card(slot, &view);
  EXPECT_NE(dynamic_cast<const SubagentCard*>(card.get()), nullptr);
  CardRenderContext context;
  context.theme = &subagent_theme();
  context.view = &view;
  context.expanded = expanded ? 1 : 0;
  const std::uint16_t rows = card->body_height(width, 0, context);
  tk::Buffer buffer(tk::Rect{0, 0, width, static_cast<std::uint16_t>(1 + rows)});
  card->render_head({0, 0, width, 1}, buffer, context);
  card->render_body({0, 1, width, rows}, buffer, context);
  tk::testing::TestBackend backend(width, buffer.area().height);
  EXPECT_TRUE(backend.draw(tk::Buffer(buffer.area()).diff(buffer)));
  return backend.buffer();
}

Rows rows_after(std::vector<ConversationEntry> entries, bool expanded) {
  AppState s;
  for (ConversationEntry& e : entries) push_client_card(s, std::move(e));
  return rows_of(draw(s, expanded));
}

entry::ToolCall launch(std::string prompt) {
  return entry::ToolCall{"c1", "subagent",
                         R"({"subagent_type":"explore","prompt":)" + std::string(boost::json::serialize(boost::json::value(prompt))) + "}"};
}

TEST(SubagentCard, HeadsAndBodies) {
  const entry::SubagentSpawn spawn{"explore-1", "explore", "fast-model", "t"};
  struct Case {
    const char* name;
    std::vector<ConversationEntry> entries;
    bool expanded;
    Rows rows;
  };
  const std::vector<Case> cases{
      {"launch collapsed", {spawn}, false, {"⟶ subagent explore-1 (fast-model) launched ▸"}},
      {"launch without a call", {spawn}, true,
       {"⟶ subagent explore-1 (fast-model) launched ▾", "handle: explore-1", "type: explore", "model: fast-model", "",
        "(prompt unavailable: spawn occurred without an in-history tool call)"}},
      {"launch with its call", {launch("find the parser\nand list it"), spawn}, true,
       {"⟶ subagent explore-1 (fast-model) launched ▾", "handle: explore-1", "type: explore", "model: fast-model", "",
        "prompt:", "find the parser", "and list it"}},
      {"launch with an empty prompt", {launch(""), spawn}, true,
       {"⟶ subagent explore-1 (fast-model) launched ▾", "handle: explore-1", "type: explore", "model: fast-model", "",
        "prompt:", "(empty prompt)"}},
      {"return succeeded", {entry::SubagentCompletion{"explore-1", 0, "found it", "t"}}, true,
       {"⟵ subagent explore-1 succeeded ▾", "handle: explore-1", "outcome: success", "", "response:", "found it"}},
      {"return failed without summary", {entry::SubagentCompletion{"explore-1", 1, "", "t"}}, true,
       {"⟵ subagent explore-1 failed ▾", "handle: explore-1", "outcome: failure", "", "response:",
        "(no summary returned)"}},
      {"failover", {entry::SubagentFailover{"explore-1", "fast", "model-a", "model-b", 0}}, true,
       {"! subagent explore-1 (model-b) failed over ▾", "handle: explore-1", "group: @mg:fast", "failed on: model-a",
        "failed over to: model-b"}},
  };
  for (const Case& k : cases) EXPECT_EQ(rows_after(k.entries, k.expanded), k.rows) << k.name;
}

TEST(SubagentCard, OutcomeTokens) {
  // The head label's colour names its token: outcome 1 is an error, 2 and 3 warnings.
  const std::vector<std::pair<std::uint8_t, tk::Color>> cases{
      {0, NamedColor::Green}, {1, NamedColor::Red}, {2, NamedColor::Yellow}, {3, NamedColor::Yellow}, {4, NamedColor::Red}};
  for (const auto& [outcome, colour] : cases) {
    AppState s;
    push_client_card(s, entry::SubagentCompletion{"h", outcome, "", "t"});
    const tk::Buffer b = draw(s, false);
    EXPECT_EQ(b.cell({std::uint16_t{13}, 0})->fg, colour) << int(outcome);
  }
}

TEST(SubagentCard, GoldenReturnExpanded) {
  AppState s;
  push_client_card(s, entry::SubagentCompletion{"explore-1", 1, "it broke\nbadly", "t"});
  EXPECT_TRUE(tk::testing::matches_snapshot(draw(s, true, 40), snapshot("subagent_return_failed")));
}

}  // namespace
}  // namespace ow::cli::tui::subagent_card_test
