#include "cli/tui/surface/card.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/revision.hpp"
#include "cli/tui/surface/surface_testing.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/testing/test_backend.hpp"

namespace ow::cli::tui {
namespace {

namespace tk = ::ow::tui;
using namespace surface_testing;
using tk::NamedColor;
using tui_theme::ThemeToken;

// A theme whose colours read plainly in the snapshots.
const tui_theme::Theme& plain_theme() {
  static const tui_theme::Theme theme = snapshot_theme(
      {
          {ThemeToken::body, NamedColor::White},
          {ThemeToken::expansion_indicator, NamedColor::Cyan},
          {ThemeToken::selected, std::nullopt, NamedColor::Blue},
      }, NamedColor::Black);
  return theme;
}

// The buffer drawn onto a test terminal, as the diff renderer would put it there.
const tk::Buffer& on_screen(tk::testing::TestBackend& backend, const tk::Buffer& frame) {
  const tk::Buffer blank(frame.area());
  EXPECT_TRUE(backend.draw(blank.diff(frame)));
  return backend.buffer();
}

std::vector<tui_text::WrappedRow> rows_of(std::initializer_list<const char*> texts) {
  std::vector<tui_text::WrappedRow> rows;
  for (const char* t : texts) {
    tui_text::WrappedRow row;
    row.spans.push_back(tk::Span{t, {}});
    rows.push_back(row);
  }
  return rows;
}

TEST(ExpansionIndicator, ASpaceThenTheGlyphInItsColour) {
  CardRenderContext context;
  context.theme = &plain_theme();
  tk::Line collapsed, expanded;
  push_expansion_indicator(collapsed, context);
  context.expanded = 1;
  push_expansion_indicator(expanded, context);
  const tk::Style glyph{.fg = NamedColor::Cyan};
  EXPECT_EQ(collapsed.spans, (std::vector<tk::Span>{{" ", {}}, {"▸", glyph}}));
  EXPECT_EQ(expanded.spans, (std::vector<tk::Span>{{" ", {}}, {"▾", glyph}}));
}

TEST(RenderCachedLines, Windows) {
  const std::vector<tui_text::WrappedRow> rows = rows_of({"one", "two", "three", "four"});
  CardRenderContext context;
  context.theme = &plain_theme();
  context.base_style.bg = tk::Color::indexed(236);
  tk::Buffer buffer(tk::Rect{0, 0, 6, 8});
  const CardKey key = CardKey::entry(0, 1);
  // From row 0, from the middle, from the last row, and from the line count (only the style).
  render_cached_lines(rows.data(), rows.size(), {0, 0, 6, 2}, buffer, context, key, 0);
  render_cached_lines(rows.data(), rows.size(), {0, 2, 6, 2}, buffer, context, key, 2);
  render_cached_lines(rows.data(), rows.size(), {0, 4, 6, 2}, buffer, context, key, 3);
  render_cached_lines(rows.data(), rows.size(), {0, 6, 6, 2}, buffer, context, key, 4);
  tk::testing::TestBackend backend(6, 8);
  EXPECT_TRUE(tk::testing::matches_snapshot(on_screen(backend, buffer), snapshot("cached_lines_windows")));

  // A zero-height area draws nothing.
  tk::Buffer untouched(tk::Rect{0, 0, 6, 2});
  render_cached_lines(rows.data(), rows.size(), {0, 0, 6, 0}, untouched, context, key, 0);
  render_body_common(nullptr, 0, {0, 0, 0, 2}, untouched, context, key);
  EXPECT_EQ(untouched, tk::Buffer(tk::Rect{0, 0, 6, 2}));
}

TEST(HighlightCharRange, AcrossTwoSpans) {
  const tk::Style red{.fg = NamedColor::Red}, green{.fg = NamedColor::Green}, blue{.bg = NamedColor::Blue};
  const tk::Line line{{{"abc", red}, {"", green}, {"défg", green}}, {}, {}};
  const tk::Line highlighted = highlight_char_range(line, 1, 5, blue);
  EXPECT_EQ(highlighted.spans, (std::vector<tk::Span>{{"a", red},
                                                      {"bc", red.patch(blue)},
                                                      {"", green},
                                                      {"dé", green.patch(blue)},
                                                      {"fg", green}}));
  // Outside the line, or an empty range: unchanged.
  EXPECT_EQ(highlight_char_range(line, 7, 9, blue), line);
  EXPECT_EQ(highlight_char_range(line, 2, 2, blue), line);

  tk::Buffer buffer(tk::Rect{0, 0, 7, 1});
  paint_spans_row(buffer, buffer.area(), highlighted.spans);
  tk::testing::TestBackend backend(7, 1);
  EXPECT_TRUE(tk::testing::matches_snapshot(on_screen(backend, buffer), snapshot("highlight_two_spans")));
}

TEST(PushCharRangeSpan, Characters) {
  std::vector<tk::Span> spans;
  push_char_range_span(spans, "añb中c", 1, 4, {});
  push_char_range_span(spans, "abc", 2, 2, {});
  push_char_range_span(spans, "abc", 3, 1, {});
  push_char_range_span(spans, "abc", 1, 10, {});
  EXPECT_EQ(spans, (std::vector<tk::Span>{{"ñb中", {}}, {"bc", {}}}));
}

TEST(PaintSpansRow, ClippedAtTheRightEdge) {
  tk::Buffer buffer(tk::Rect{0, 0, 12, 3});
  const tk::Style red{.fg = NamedColor::Red};
  // Ten columns: the wide character would take columns 9 and 10, so it is left out, and so is
  // everything after it.
  const std::vector<tk::Span> cut{{"abcd", {}}, {"efgh", red}, {"x中", {}}, {"after", {}}};
  paint_spans_row(buffer, {0, 0, 10, 1}, cut);
  paint_spans_row(buffer, {2, 1, 3, 1}, std::vector<tk::Span>{{"abcdef", {}}});
  paint_spans_row(buffer, {0, 2, 12, 1}, std::vector<tk::Span>{{"中", {}}, {"z", {}}});
  paint_spans_row(buffer, {0, 2, 0, 1}, std::vector<tk::Span>{{"zero", {}}});
  tk::testing::TestBackend backend(12, 3);
  EXPECT_TRUE(tk::testing::matches_snapshot(on_screen(backend, buffer), snapshot("spans_row_cut")));
}

void paint_card(const Card& card, tk::Buffer& buffer, const CardRenderContext& context) {
  const tk::Rect area = buffer.area();
  const std::uint16_t head = std::min(card.head_height(), area.height);
  card.render_head({area.x, area.y, area.width, head}, buffer, context);
  card.render_body({area.x, static_cast<std::uint16_t>(area.y + head), area.width,
                    static_cast<std::uint16_t>(area.height - head)},
                   buffer, context);
}

TEST(PlainCard, AnySlotAtWidth40) {
  Conversation c;
  c.add(entry::PluginCard{"linter", "Ship it\x07\nsecond line", "n1", "2026-01-01T00:00:00Z", true});
  c.add(entry::CacheWarmPaused{"fast-model", std::nullopt, 2, "idle"});
  const ConversationView view = c.view();
  const std::vector<CardSlot> slots = card_keys(view, {});
  ASSERT_EQ(slots.size(), 2u);
  CardRenderContext context;
  context.theme = &plain_theme();
  context.view = &view;

  // Both kinds have their own cards now; the plain card still draws any slot it is given.
  const std::unique_ptr<Card> plugin = std::make_unique<PlainCard>(card_key_of(slots[0]), slots[0]);
  EXPECT_EQ(plugin->key(), CardKey::entry(0, 11));
  EXPECT_EQ(plugin->lifecycle(context), CardLifecycle::Static);
  EXPECT_EQ(card_height(*plugin, 40, 0, context), 3);
  tk::Buffer plugin_buffer(tk::Rect{0, 0, 40, 3});
  paint_card(*plugin, plugin_buffer, context);
  tk::testing::TestBackend plugin_screen(40, 3);
  EXPECT_TRUE(tk::testing::matches_snapshot(on_screen(plugin_screen, plugin_buffer), snapshot("plain_plugin_card")));

  context.expanded = 1;
  const std::unique_ptr<Card> paused = std::make_unique<PlainCard>(card_key_of(slots[1]), slots[1]);
  tk::Buffer paused_buffer(tk::Rect{0, 0, 40, 3});
  paint_card(*paused, paused_buffer, context);
  tk::testing::TestBackend paused_screen(40, 3);
  EXPECT_TRUE(
      tk::testing::matches_snapshot(on_screen(paused_screen, paused_buffer), snapshot("plain_cache_paused_card")));
}

TEST(PlainCard, HeightsAndMissingEntries) {
  Conversation c;
  c.add(entry::UserPrompt{std::string(100, 'x')});
  const ConversationView view = c.view();
  CardRenderContext context;
  context.view = &view;
  CardSlot slot;
  const PlainCard card(card_key_of(slot), slot);
  const std::uint64_t wraps = wraps_computed();
  EXPECT_EQ(card.body_height(40, 0, context), 3);  // a word longer than the row is cut
  EXPECT_EQ(wraps_computed(), wraps + 1);

  // Cached lines are taken as they are: their count, clamped, and the head added with saturation.
  const tui_text::WrappedRow row;
  context.cached_lines = &row;
  context.cached_line_count = 70000;
  EXPECT_EQ(card.body_height(40, 0, context), 65535);
  EXPECT_EQ(card_height(card, 40, 0, context), 65535);
  EXPECT_EQ(wraps_computed(), wraps + 1);

  // An entry past the end, a side item without its record: empty cards.
  CardSlot stale;
  stale.entry_index = 5;
  CardSlot side;
  side.anchor = CardSlot::kSideItem;
  side.kind = CardKind::ModelOptions;
  side.has_record = 1;
  CardRenderContext plain;
  plain.view = &view;
  for (const CardSlot& s : {stale, side}) {
    EXPECT_EQ(plain_card_text(s, view), "");
    EXPECT_EQ(PlainCard(card_key_of(s), s).wrap(40, plain_theme(), 0, plain).rows.size(), 0u);
  }
}

TEST(PlainCard, LocalCommandShowsTheCommandItsStreamsAndHowItEnded) {
  struct Row {
    std::string name;
    entry::LocalCommand command;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"output and a clean exit", {"echo hi", "hi\n", "", 0, false}, "echo hi\nhi\nexit 0"},
      {"no output at all", {"true", "", "", 0, true}, "true\nexit 0"},
      {"both streams, a failure", {"make", "a\nb", "error: x\n", 2, false}, "make\na\nb\nerror: x\nexit 2"},
      {"a signal", {"sleep 9", "", "Killed\n", std::nullopt, false}, "sleep 9\nKilled\nkilled by signal"},
      {"only the last line feed goes", {"printf 'x\\n\\n'", "x\n\n", "", 0, false}, "printf 'x\\n\\n'\nx\n\nexit 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Conversation c;
    c.add(row.command);
    const ConversationView view = c.view();
    const std::vector<CardSlot> slots = card_keys(view, {});
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].kind, CardKind::LocalCommand);
    EXPECT_EQ(plain_card_text(slots[0], view), row.text);
  }

  // What a command printed reaches the screen only through the sanitiser: no escape sequence
  // of its own gets to the terminal.
  Conversation c;
  c.add(entry::LocalCommand{"ls --color", "\x1b[31mred\x1b[0m\n", "", 0, false});
  const ConversationView view = c.view();
  const std::vector<CardSlot> slots = card_keys(view, {});
  ASSERT_EQ(slots.size(), 1u);
  CardRenderContext context;
  context.view = &view;
  const tui_text::CachedBody body = PlainCard(card_key_of(slots[0]), slots[0]).wrap(40, plain_theme(), 0, context);
  std::vector<std::string> lines;
  for (const tui_text::WrappedRow& row : body.rows) {
    std::string line;
    for (const tk::Span& span : row.spans) line += span.content;
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"ls --color", "\uFFFD[31mred\uFFFD[0m", "exit 0"}));
}

}  // namespace
}  // namespace ow::cli::tui
