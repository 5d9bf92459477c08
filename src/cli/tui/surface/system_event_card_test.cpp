#include "cli/tui/surface/system_event_card.hpp"

#include <gtest/gtest.h>

#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/surface_testing.hpp"
#include "cli/tui/surface/truncate.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/testing/test_backend.hpp"

namespace ow::cli::tui {
namespace {

namespace tk = ::ow::tui;
using namespace surface_testing;
using tk::NamedColor;
using tui_theme::ThemeToken;

const tui_theme::Theme& event_theme() {
  static const tui_theme::Theme theme = snapshot_theme(
      {
          {ThemeToken::warning, NamedColor::Yellow},
          {ThemeToken::error, NamedColor::Red},
          {ThemeToken::info, NamedColor::Blue},
          {ThemeToken::muted, NamedColor::DarkGray},
          {ThemeToken::expansion_indicator, NamedColor::Cyan},
      });
  return theme;
}

struct Drawn {
  std::vector<std::string> rows;
  std::optional<tk::Color> head_fg;
};

// The entry's card drawn at width 40: its head row, then its body rows.
Drawn draw_entry(ConversationEntry entry, bool expanded, bool collapse_details = true, tk::Buffer* out = nullptr) {
  Conversation c;
  c.add(std::move(entry));
  c.state.collapse_classifier_details = collapse_details;
  const ConversationView view = c.view();
  const std::vector<CardSlot> slots = card_keys(view, {});
  EXPECT_EQ(slots.size(), 1u);
  const std::unique_ptr<Card> card = make_card(slots[0], &view);
  CardRenderContext context;
  context.theme = &event_theme();
  context.view = &view;
  context.expanded = expanded ? 1 : 0;
  const std::uint16_t body = card->body_height(40, 0, context);
  tk::Buffer buffer(tk::Rect{0, 0, 40, static_cast<std::uint16_t>(1 + body)});
  card->render_head({0, 0, 40, 1}, buffer, context);
  card->render_body({0, 1, 40, body}, buffer, context);
  Drawn d;
  d.head_fg = buffer.cell({0, 0})->fg;
  for (std::uint16_t y = 0; y < buffer.area().height; ++y) {
    std::string row;
    for (std::uint16_t x = 0; x < 40; ++x) row += buffer.cell({x, y})->symbol.view();
    while (!row.empty() && row.back() == ' ') row.pop_back();
    d.rows.push_back(row);
  }
  if (out) {
    tk::testing::TestBackend backend(40, buffer.area().height);
    EXPECT_TRUE(backend.draw(tk::Buffer(buffer.area()).diff(buffer)));
    *out = backend.buffer();
  }
  return d;
}

Drawn draw(NoteKind kind, std::string text, bool expanded) { return draw_entry(entry::SystemEvent{kind, std::move(text)}, expanded); }

entry::PermissionClassification classification(std::uint8_t decision, std::optional<std::string> explanation,
                                               std::optional<std::string> subagent = std::nullopt) {
  entry::PermissionClassification c;
  c.call_id = "c1";
  c.decision = decision;
  c.subject = "rm -rf build";
  c.risk = 2;
  c.permissiveness = 0;
  c.explanation = std::move(explanation);
  c.subagent = std::move(subagent);
  return c;
}

TEST(SystemEventCard, KindsCollapsedAndExpanded) {
  struct Case {
    const char* name;
    NoteKind kind;
    const char* text;
    bool expanded;
    std::vector<std::string> rows;
    NamedColor head;
  };
  const std::vector<Case> cases{
      {"kind 0, a stream gap", NoteKind::stream_gap, "events were skipped", false, {"events were skipped"}, NamedColor::Yellow},
      {"kind 1, a failure", NoteKind::failure, "request failed", false, {"request failed"}, NamedColor::Red},
      {"kind 4, collapsed has no indicator and shows the body", NoteKind::model_switched,
       "Model switched\n  from: a\n  to: b", false, {"Model switched", "  from: a", "  to: b"}, NamedColor::Blue},
      {"a notice of several lines is kind 4", NoteKind::notice, "Title\nmore", false, {"Title", "more"}, NamedColor::Blue},
      {"kind 11 collapsed", NoteKind::mcp_disconnected, "server gone\nreason: eof", false, {"server gone ▸"},
       NamedColor::Yellow},
      {"kind 11 expanded", NoteKind::mcp_disconnected, "server gone\nreason: eof", true,
       {"server gone ▾", "reason: eof"}, NamedColor::Yellow},
      {"kind 11 with a blank body has no indicator", NoteKind::mcp_disconnected, "server gone\n  ", false,
       {"server gone"}, NamedColor::Yellow},
  };
  for (const Case& k : cases) {
    const Drawn d = draw(k.kind, k.text, k.expanded);
    EXPECT_EQ(d.rows, k.rows) << k.name;
    EXPECT_EQ(d.head_fg, tk::Color(k.head)) << k.name;
  }
  EXPECT_EQ(system_event_kind(NoteKind::caution, "x"), 0);
  EXPECT_EQ(system_event_kind(NoteKind::malformed_frame, "x"), 1);
  EXPECT_EQ(system_event_kind(NoteKind::daemon_link, "x"), 2);
}

TEST(SystemEventCard, ClassifierDecisionsAndTheSessionExport) {
  struct Case {
    const char* name;
    ConversationEntry entry;
    bool expanded;
    bool collapse_details;
    std::vector<std::string> rows;
    std::optional<NamedColor> head;
  };
  const std::vector<Case> cases{
      {"a denial, collapsed: the headline in error and the indicator", classification(2, "deletes the tree"), false,
       true, {"Autonomous permission classified rm -rf…"}, NamedColor::Red},
      {"expanded: the outcome, the levels and the explanation", classification(1, "  unclear  "), true, true,
       {"Autonomous permission classified rm -rf…", "outcome: unsure", "risk: high  permissiveness: unknown",
        "explanation: unclear"},
       NamedColor::Yellow},
      {"details not folded: shown collapsed too, no indicator, a blank explanation and a sub-agent",
       classification(0, " ", "helper-1"), false, false,
       {"Autonomous permission classified rm -rf…", "outcome: allow", "risk: high  permissiveness: unknown",
        "explanation: (none)", "subagent: helper-1"},
       NamedColor::Blue},
      {"the session export is never folded", entry::SessionExported{"/tmp/s.md", ""}, false, true,
       {"Session exported (double-click to copy)", "/tmp/s.md"}, NamedColor::Blue},
      {"an entry that draws nothing", entry::SilentSystemEvent{"Image a.png"}, true, true, {""}, std::nullopt},
  };
  for (const Case& k : cases) {
    const Drawn d = draw_entry(k.entry, k.expanded, k.collapse_details);
    EXPECT_EQ(d.rows, k.rows) << k.name;
    if (k.head) {
      EXPECT_EQ(d.head_fg, tk::Color(*k.head)) << k.name;
    }
  }
}

TEST(SystemEventCard, GoldenScreens) {
  struct Case {
    const char* snap;
    ConversationEntry entry;
    bool expanded;
  };
  entry::PermissionClassification long_one = classification(2, std::string(250, 'e'));
  long_one.subject = "git push";
  const std::vector<Case> cases{
      {"classifier_explanation_250", long_one, true},
      {"classifier_collapsed", classification(0, "reads only"), false},
      {"session_exported", entry::SessionExported{"/home/dev/sessions/export.md", ""}, false},
      {"event_kind10_one_line", entry::SystemEvent{NoteKind::mcp_connected, "MCP server docs connected"}, false},
  };
  for (const Case& k : cases) {
    tk::Buffer buffer;
    draw_entry(k.entry, k.expanded, true, &buffer);
    EXPECT_TRUE(tk::testing::matches_snapshot(buffer, snapshot(k.snap))) << k.snap;
  }
}

TEST(SystemEventCard, AMalformedFrameHeadlineIsCutWithAnEllipsis) {
  const Drawn d = draw(NoteKind::malformed_frame, "malformed frame: " + std::string(100, 'x') + "\x1b[2J", false);
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(d.rows[0], "malformed frame: " + std::string(22, 'x') + "…");
  EXPECT_EQ(d.head_fg, tk::Color(NamedColor::Red));
}

TEST(Truncate, ByColumnsAndWholeGraphemes) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string ellipsis, dots;
  };
  const std::vector<Case> cases{
      {"hello", 5, "hello", "hello"},   // fits: unchanged
      {"hello", 4, "hel…", "h..."},
      {"hello", 1, "…", "."},           // the marker itself cut
      {"hello", 0, "", ""},
      {"中文字", 4, "中…", "..."},      // a wide character is not split
      {"e\u0301e\u0301e\u0301", 2, "e\u0301…", ".."},  // combining marks stay with their base
  };
  for (const Case& k : cases) {
    EXPECT_EQ(truncate_with_ellipsis(k.text, k.limit), k.ellipsis) << k.text << " " << k.limit;
    EXPECT_EQ(truncate_with_dots(k.text, k.limit), k.dots) << k.text << " " << k.limit;
  }
}

}  // namespace
}  // namespace ow::cli::tui
