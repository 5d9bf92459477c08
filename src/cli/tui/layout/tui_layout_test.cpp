#include "cli/tui/layout/tui_layout.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "cli/tui/layout/floating_windows.hpp"
#include "cli/tui/layout/render_helpers.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "tui_kit/ansi_backend.hpp"
#include "tui_kit/terminal.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/writer.hpp"
#include "tui_kit/testing/test_backend.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::tui::tui_layout_test {
namespace {

namespace tk = ::ow::tui;
using tk::Rect;

const std::filesystem::path kSnapshots = std::filesystem::path(OW_SOURCE_DIR) / "src/cli/tui/layout/testdata";

std::string row_text(const tk::Buffer& b, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = b.area().x; x < b.area().right(); ++x) out += b.at(x, y).symbol.view();
  return out;
}

// A layout, its state and a test terminal; every frame goes through the diff onto the backend.
struct Screen {
  TuiLayout layout = TuiLayout::create(config::TuiConfig{});
  AppState state;
  OverlayDrawers drawers;
  tk::Buffer buffer;
  std::optional<tk::Position> cursor;

  Screen() {
    layout.home = "/home/dev";
    layout.clock_override = base::Timestamp::from_unix_millis(1797760800000);  // 2026-12-20 10:00 UTC
    state.sidebar_visible = true;
    state.project_cwd = "/home/dev/project";
    state.active_model = "claude-test";
    state.theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  }

  const tk::Buffer& frame(std::uint16_t width, std::uint16_t height) {
    buffer = tk::Buffer(Rect{0, 0, width, height});
    cursor = layout.render(buffer.area(), buffer, state, state.theme, drawers);
    tk::testing::TestBackend backend(width, height);
    const tk::Buffer blank(buffer.area());
    EXPECT_TRUE(backend.draw(blank.diff(buffer)));
    EXPECT_EQ(backend.buffer(), buffer);
    return buffer;
  }

  HitTargetKind hit(std::uint16_t x, std::uint16_t y) const { return state.viewport.hit_map.hit_test(x, y).kind; }
};

TEST(TuiLayout, WideFrameGolden) {
  Screen s;
  push_runtime_note(s.state, NoteKind::notice, "attached to the session");
  const tk::Buffer& b = s.frame(120, 40);
  const LayoutAreas& a = s.layout.last_areas();
  EXPECT_EQ(a.conversation, (Rect{0, 0, 80, 36}));
  EXPECT_EQ(a.sidebar, (Rect{80, 0, 40, 36}));
  EXPECT_EQ(a.bottom_block, (Rect{0, 36, 120, 3}));
  EXPECT_EQ(a.status_line, (Rect{0, 39, 120, 1}));
  EXPECT_EQ(row_text(b, 36).substr(0, 9), "───");
  EXPECT_EQ(row_text(b, 38).substr(0, 9), "───");
  EXPECT_EQ(s.hit(10, 10), HitTargetKind::Conversation);
  EXPECT_EQ(s.hit(10, 37), HitTargetKind::PromptBlock);
  EXPECT_EQ(s.hit(0, 39), HitTargetKind::StatusLine);
  EXPECT_EQ(s.cursor, (tk::Position{0, 37}));
  EXPECT_TRUE(tk::testing::matches_snapshot(b, kSnapshots / "wide_frame.snap"));
}

// The bar's times come from the clock override, read in UTC here so the golden rows hold
// on any machine.
TEST(TuiLayout, UpdatesBarGoldenCollapsedAndExpanded) {
  const char* zone = std::getenv("TZ");
  const std::string saved = zone ? zone : "";
  setenv("TZ", "UTC", 1);
  tzset();
  Screen s;
  s.state.sidebar_visible = false;
  for (int i = 0; i < 4; ++i) {
    core::ConversationUpdateV1 u;
    u.text = *core::ConversationUpdateText::make(fmt::format("step {} of the plan is done and the tests pass", i + 1));
    u.emitted_at = base::Timestamp::from_unix_millis(1797760800000 - (3 - i) * 60000 - (i == 0 ? 86400000 : 0));
    s.state.conversation_updates.push_back(u);
  }
  s.state.conversation_updates_seen.state = 2;
  const tk::Buffer& collapsed = s.frame(90, 24);
  EXPECT_EQ(row_text(collapsed, 0).substr(0, 20), "10:00:00: step 4 of ");
  EXPECT_EQ(s.hit(2, 2), HitTargetKind::UpdatesDismiss);
  EXPECT_TRUE(tk::testing::matches_snapshot(collapsed, kSnapshots / "updates_bar_collapsed.snap"));
  s.state.conversation_updates_open = true;
  const tk::Buffer& expanded = s.frame(90, 24);
  EXPECT_EQ(row_text(expanded, 0).substr(0, 20), "09:58:00: step 2 of ");
  EXPECT_TRUE(tk::testing::matches_snapshot(expanded, kSnapshots / "updates_bar_expanded.snap"));
  s.state.conversation_updates_scroll = 2;  // scrolled up to the oldest, from the day before
  EXPECT_EQ(row_text(s.frame(90, 24), 0).substr(0, 20), "2026-12-19 09:57:00:");
  if (zone) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(TuiLayout, MiniModeGutterAndTheSidebarOverTheConversation) {
  Screen s;
  const tk::Buffer& hidden = s.frame(70, 20);
  EXPECT_TRUE(s.layout.last_areas().mini_mode);
  EXPECT_EQ(s.layout.last_areas().sidebar_state, SidebarLayoutState::hidden);
  EXPECT_EQ(row_text(hidden, 17).substr(67), " |<");
  EXPECT_EQ(s.hit(68, 17), HitTargetKind::MiniToggle);

  s.state.sidebar_overlay_open = true;  // what a click on the gutter does
  const tk::Buffer& open = s.frame(70, 20);
  EXPECT_EQ(s.layout.last_areas().sidebar, (Rect{30, 0, 40, 16}));
  EXPECT_EQ(row_text(open, 17).substr(67), " |>");
  EXPECT_TRUE(tk::testing::matches_snapshot(open, kSnapshots / "mini_sidebar_open.snap"));

  s.layout.config.sidebar.side = config::TuiSidebarSide::left;
  s.state.sidebar_overlay_open = false;
  s.state.sidebar_narrow = false;
  const tk::Buffer& left = s.frame(70, 20);
  EXPECT_EQ(row_text(left, 17).substr(0, 3), ">| ");
}

TEST(TuiLayout, PromptModesLabelTheRuleAndShiftTheCaret) {
  Screen s;
  s.state.command_mode = CommandMode::Local;
  s.state.prompt_input.insert_str("ls");
  const tk::Buffer& b = s.frame(100, 12);
  EXPECT_EQ(row_text(b, 8).substr(0, 37), "──Shell Mode (invisible to agent)");
  EXPECT_EQ(s.cursor, (tk::Position{4, 9}));
  s.state.command_mode = CommandMode::Shared;
  EXPECT_EQ(row_text(s.frame(100, 12), 8).substr(0, 35), "──Shell Mode (visible to agent)");
  s.state.command_mode = CommandMode::Off;
  s.state.prompt_input.replace_with("/help");
  EXPECT_EQ(row_text(s.frame(100, 12), 8).substr(0, 16), "──Slash Mode");
}

// The prompt's references as the whole screen draws them: coloured by what the state knows,
// and recoloured when the text or a catalog changes.
TEST(TuiLayout, PromptReferencesAreColouredByTheCatalogs) {
  Screen s;
  s.state.available_skills = {"x"};
  s.state.available_models = {core::AvailableModelEntry{.name = "gpt-5", .label = "gpt-5"}};
  s.state.note_catalog_lists_changed({}, {}, {});
  s.state.apply_parsed_catalog({"src/a.rs"}, false);
  // A two-byte first character: spans are in characters, so each cell is one column left of its byte.
  s.state.prompt_input.insert_str("\u00e9 @skill:x @src/a.rs @gone.rs @m:gpt-5(high) @mg:fast");
  const auto resolved = *s.state.theme.to_style(tui_theme::ThemeToken::prompt_reference_resolved).fg;
  const auto unresolved = *s.state.theme.to_style(tui_theme::ThemeToken::prompt_reference_unresolved).fg;
  const auto colour_at = [&](const tk::Buffer& b, std::uint16_t col) {
    const Rect input = s.layout.last_areas().prompt_input;
    return b.at(static_cast<std::uint16_t>(input.x + col), input.y).fg;
  };
  struct Cell {
    std::uint16_t col;
    bool is_resolved;
  };
  const auto expect_cells = [&](const tk::Buffer& b, std::initializer_list<Cell> cells, std::string_view when) {
    for (const Cell& c : cells) {
      EXPECT_EQ(colour_at(b, c.col), c.is_resolved ? resolved : unresolved) << when << ", column " << c.col;
    }
  };
  const tk::Buffer& first = s.frame(100, 12);
  EXPECT_TRUE(tk::testing::matches_snapshot(first, kSnapshots / "prompt_references.snap"));
  // "@skill:x" 2-9, "@src/a.rs" 11-19, "@gone.rs" 21-28, "@m:gpt-5(high)" 30-43, "@mg:fast" 45-52.
  expect_cells(first, {{2, true}, {9, true}, {11, true}, {19, true}, {21, false}, {28, false}, {30, true}, {43, true},
                       {45, false}, {52, false}},
               "first frame");
  EXPECT_NE(colour_at(first, 10), resolved);
  EXPECT_NE(colour_at(first, 10), unresolved);
  EXPECT_NE(colour_at(first, 0), resolved);

  // A catalog listing that now holds the file, and a model group arriving in a snapshot.
  s.state.apply_parsed_catalog({"src/a.rs", "gone.rs"}, false);
  s.state.model_groups = {core::ModelGroupCatalogEntry{*core::ModelGroupName::make("fast"), {"gpt-5"}}};
  expect_cells(s.frame(100, 12), {{21, true}, {45, true}}, "after the catalogs changed");
  // A skill that went away.
  const auto old_skills = s.state.available_skills;
  s.state.available_skills.clear();
  s.state.note_catalog_lists_changed(old_skills, s.state.available_subagents, s.state.available_models);
  expect_cells(s.frame(100, 12), {{2, false}}, "after the skill went away");

  // A fresh editor (a parked draft swapped in) counts its edits from the start again: a text
  // with the same number of edits must still get its own spans.
  s.state.prompt_input = PromptInput{};
  s.state.prompt_input.insert_str("@skill:zz @src/a.rs");
  expect_cells(s.frame(100, 12), {{0, false}, {10, true}}, "after the editor was swapped");
}

TEST(TuiLayout, StripsShowQueuedPromptsAndPastedImages) {
  Screen s;
  core::PendingTurnInputItem item;
  item.content = "fix the build\nand then the tests";
  item.images.push_back(core::PromptImagePart{"image/png", rl::Bytes{std::vector<std::uint8_t>(2048, 1)}});
  s.state.queued_turn_inputs = {item, item};
  s.state.pasted_images.push_back(core::PromptImagePart{"image/png", rl::Bytes{std::vector<std::uint8_t>(1536, 1)}});
  const tk::Buffer& b = s.frame(100, 12);
  const LayoutAreas& a = s.layout.last_areas();
  ASSERT_FALSE(a.queued_preview.is_empty());
  ASSERT_FALSE(a.attachment_strip.is_empty());
  EXPECT_EQ(row_text(b, a.queued_preview.y).substr(0, 30), "fix the build [1 image] (+1)  ");
  EXPECT_EQ(row_text(b, a.attachment_strip.y).substr(0, 30), "pasted: [1] image image/png 1.");
}

TEST(TuiLayout, QueuedPreviewCutsTheHeadOrShowsTheCutSuffix) {
  core::PendingTurnInputItem item;
  item.content = "a rather long first line";
  item.images.resize(3);
  const std::vector<core::PendingTurnInputItem> two{item, item};
  EXPECT_EQ(queued_preview_text(two, 40), "a rather long first line [3 images] (+1)");
  EXPECT_EQ(queued_preview_text(two, 30), "a rather long… [3 images] (+1)");
  EXPECT_EQ(queued_preview_text(two, 10), " [3 images");
  EXPECT_EQ(queued_preview_text(two, 16), " [3 images] (+1)");
}

TEST(TuiLayout, TakeoverRowsAndTheTakeoverOverALargeWindow) {
  Screen s;
  PendingInterrogative goal;
  goal.type = core::InterrogativeType::goal_proposal;
  s.state.pending_interrogative = goal;
  s.frame(120, 40);
  EXPECT_EQ(s.layout.last_areas().prompt_input.height, 8);
  EXPECT_FALSE(s.cursor);  // no takeover view draws yet, so none gives a cursor
  EXPECT_FALSE(s.state.frame_overlays.takeover_over_window);

  // A large window whose body records no regions of its own, so its window region takes the click.
  s.state.floating_window = FloatingWindow::PluginsViewer;
  s.frame(120, 40);
  EXPECT_TRUE(s.state.frame_overlays.takeover_over_window);
  EXPECT_EQ(s.state.frame_overlays.takeover_block, s.layout.last_areas().bottom_block);
  EXPECT_EQ(s.hit(10, s.layout.last_areas().prompt_input.y), HitTargetKind::PromptBlock);
  EXPECT_EQ(s.hit(10, 10), HitTargetKind::FloatingWindow);
}

TEST(TuiLayout, SmallWindowsTakeEveryClick) {
  Screen s;
  s.state.floating_window = FloatingWindow::Feedback;
  s.frame(200, 60);
  EXPECT_EQ(s.hit(0, 0), HitTargetKind::FloatingWindow);
  EXPECT_EQ(s.hit(199, 59), HitTargetKind::FloatingWindow);
  EXPECT_FALSE(s.cursor);  // the feedback form has no drawer yet
  s.state.floating_window = FloatingWindow::TodoViewer;
  s.frame(200, 60);
  EXPECT_EQ(s.hit(0, 0), HitTargetKind::Conversation);
  EXPECT_EQ(s.hit(6, 2), HitTargetKind::FloatingWindow);
  EXPECT_EQ(s.state.frame_overlays.overlay_rects, (std::vector<Rect>{{6, 2, 188, 56}}));
}

struct FixedHistorySearch final : HistorySearchDrawer {
  bool is_open(const AppState&) const override { return true; }
  std::optional<tk::Position> draw(Rect conversation, tk::Buffer&, AppState&, const tui_theme::Theme&) override {
    return tk::Position{conversation.x, static_cast<std::uint16_t>(conversation.bottom() - 1)};
  }
};

TEST(TuiLayout, HistorySearchCursorWinsUnlessAnInterrogativeIsPending) {
  Screen s;
  FixedHistorySearch search;
  s.drawers.history_search = &search;
  s.frame(120, 40);
  EXPECT_EQ(s.cursor, (tk::Position{0, 35}));
  s.state.pending_interrogative = PendingInterrogative{};
  s.frame(120, 40);
  EXPECT_FALSE(s.cursor);
}

TEST(TuiLayout, StatusLineFocusDimsTheConversationAndHidesTheCaret) {
  Screen s;
  push_runtime_note(s.state, NoteKind::notice, "some text");
  s.state.frame_overlays.status_line_focused = true;
  const tk::Buffer& b = s.frame(120, 40);
  const auto dim = s.state.theme.resolve(tui_theme::ThemeToken::dim).fg;
  ASSERT_TRUE(dim);
  for (std::uint16_t y = 0; y < 36; ++y) EXPECT_EQ(b.at(5, y).fg, *dim) << y;
  EXPECT_FALSE(s.cursor);
}

TEST(TuiLayout, DisconnectedRowAndAFlashThatHidesIt) {
  Screen s;
  s.state.daemon_disconnected = true;
  EXPECT_EQ(row_text(s.frame(120, 10), 9).substr(0, 58), "Disconnected from the daemon. Press Ctrl+D twice to leave.");
  s.state.status_flash = Flash{"copied 3 lines", {}, FlashLevel::success};
  EXPECT_EQ(row_text(s.frame(120, 10), 9).substr(0, 15), "copied 3 lines ");
}

TEST(TuiLayout, OddSizesDrawWithoutFailing) {
  const std::pair<std::uint16_t, std::uint16_t> sizes[] = {{10, 3}, {1, 1}, {0, 0}, {3, 200}, {200, 1}};
  for (const auto& [w, h] : sizes) {
    Screen s;
    s.state.floating_window = FloatingWindow::InputDebug;
    s.state.conversation_updates_seen.state = 2;
    s.frame(w, h);
  }
  Screen tiny;
  const tk::Buffer& b = tiny.frame(10, 3);
  EXPECT_EQ(row_text(b, 0).substr(0, 21), "───────");
  EXPECT_EQ(row_text(b, 1).substr(7), " |<");
  EXPECT_EQ(tiny.layout.last_areas().prompt_input, (Rect{0, 1, 7, 1}));
  EXPECT_EQ(tiny.layout.last_areas().status_line, (Rect{0, 2, 10, 1}));
}

// Random sizes and flags: every region lies inside the frame and is not empty, and a cursor,
// when given, lies in the prompt input.
TEST(TuiLayout, RegionsStayInsideTheFrameAtAnySize) {
  std::mt19937 rng(98);
  Screen s;
  push_runtime_note(s.state, NoteKind::notice, "a note\nwith two lines");
  core::ConversationUpdateV1 u;
  u.text = *core::ConversationUpdateText::make("built the thing");
  for (int round = 0; round < 400; ++round) {
    const auto w = static_cast<std::uint16_t>(rng() % 301), h = static_cast<std::uint16_t>(rng() % 121);
    const auto bit = [&] { return rng() % 2 == 0; };
    s.state.sidebar_visible = bit();
    s.state.sidebar_overlay_open = bit();
    s.state.navigation_active = bit();
    s.state.command_mode = static_cast<CommandMode>(rng() % 3);
    s.state.prompt_typeahead = bit() ? TypeaheadKind::Model : TypeaheadKind::None;
    s.state.conversation_updates_seen.state = bit() ? 2 : 0;
    s.state.conversation_updates = bit() ? std::vector{u} : std::vector<core::ConversationUpdateV1>{};
    s.state.conversation_updates_open = bit();
    s.state.floating_window = static_cast<FloatingWindow>(rng() % 12);
    s.state.daemon_disconnected = bit();
    s.state.pasted_images.assign(rng() % 2, core::PromptImagePart{});
    s.state.queued_turn_inputs.assign(rng() % 3, core::PendingTurnInputItem{});
    s.layout.config.sidebar.side = bit() ? config::TuiSidebarSide::left : config::TuiSidebarSide::right;
    s.state.prompt_input.replace_with(std::string(rng() % 400, 'x'));
    if (bit()) {
      s.state.pending_interrogative = PendingInterrogative{};
    } else {
      s.state.pending_interrogative.reset();
    }
    const Rect frame{0, 0, w, h};
    s.frame(w, h);
    for (const auto& region : s.state.viewport.hit_map.regions()) {
      EXPECT_FALSE(region.rect.is_empty()) << w << "x" << h;
      EXPECT_EQ(frame.intersection(region.rect), region.rect) << w << "x" << h << " " << int(region.target.kind);
    }
    if (s.cursor) {
      EXPECT_TRUE(s.layout.last_areas().prompt_input.contains(*s.cursor)) << w << "x" << h;
    }
  }
}

TEST(TuiLayout, HostileTextLeavesNoControlCharacterInAnyCell) {
  const std::string hostile = std::string("\x1b[2J \xc2\x9b \xe2\x80\xae \t ") + std::string(10000, 'w');
  Screen s;
  s.state.session_title.title = hostile;
  s.state.project_cwd = "/home/dev/" + hostile;
  s.state.source_control = SourceControlSummary{"git", hostile, false, std::nullopt, std::nullopt};
  s.state.active_facet = hostile;
  s.state.active_model = hostile;
  s.state.theme_notice = hostile;
  core::ConversationUpdateV1 u;
  const auto update_text = core::ConversationUpdateText::read_lenient(hostile.substr(0, 150));
  ASSERT_TRUE(update_text);
  u.text = *update_text;
  s.state.conversation_updates = {u};
  core::TodoSnapshot todo;
  todo.id = 1;
  todo.title = hostile;
  s.state.set_todos({todo});
  JobRow job;
  job.job.handle = hostile;
  job.job.tool_name = hostile;
  job.job.status = core::JobStatus{core::JobStatus::Running{}};
  job.job.kind = core::KnownJobKind::Shell;
  s.state.async_jobs = {job};
  s.state.conversation_updates_seen.state = 2;
  core::PendingTurnInputItem queued;
  queued.content = hostile;
  s.state.queued_turn_inputs = {queued};
  s.state.key_event_log = {hostile};
  core::PluginStatusEntry plugin;
  plugin.name = hostile;
  s.state.plugin_status = core::PluginsStatusResponse{.plugins = {plugin}};
  push_runtime_note(s.state, NoteKind::notice, hostile);
  for (const FloatingWindow window : {FloatingWindow::None, FloatingWindow::InputDebug, FloatingWindow::PluginsViewer}) {
    s.state.floating_window = window;
    for (const bool open : {false, true}) {
      s.state.conversation_updates_open = open;
      const tk::Buffer& b = s.frame(120, 40);
      for (const tk::Cell& cell : b.content()) {
        for (const unsigned char c : cell.symbol.view()) {
          EXPECT_FALSE(c < 0x20 || c == 0x7f) << "control byte " << int(c);
        }
        EXPECT_EQ(cell.symbol.view().find("\xc2\x9b"), std::string_view::npos);
        for (unsigned c1 = 0x80; c1 <= 0x9f; ++c1) {
          const char seq[3] = {'\xc2', static_cast<char>(c1), 0};
          EXPECT_EQ(cell.symbol.view().find(seq), std::string_view::npos);
        }
      }
    }
  }
}

}  // namespace
}  // namespace ow::cli::tui::tui_layout_test

namespace ow::cli::tui::tui_layout_test {
namespace {

bool pyte_available() { return std::system("/usr/bin/python3 -c 'import pyte' 2>/dev/null") == 0; }

std::string hex_of(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

// A frame full of hostile outside text, written by the ANSI backend and read back by someone
// else's terminal emulator: the emulator shows exactly our cells, so nothing in the text
// cleared, moved or rewrote the screen.
TEST(TuiLayoutOnATerminal, PyteShowsTheHostileFrameCellForCell) {
  OW_SKIP_WITHOUT_PEER(pyte_available(), "python3-pyte for /usr/bin/python3");
  constexpr std::uint16_t kWidth = 100, kHeight = 30;
  const std::string hostile = std::string("title\x1b[2J\x1b[H \xc2\x9b" "31m \xe2\x80\xae \t ") + std::string(300, 'w');
  Screen s;
  s.state.project_cwd = "/home/dev/" + hostile;
  s.state.source_control = SourceControlSummary{"git", hostile, true, 1, 2};
  s.state.active_model = hostile;
  s.state.session_title.title = hostile;
  push_runtime_note(s.state, NoteKind::notice, hostile);
  core::PendingTurnInputItem queued;
  queued.content = hostile;
  s.state.queued_turn_inputs = {queued};
  s.state.key_event_log = {hostile};
  s.state.floating_window = FloatingWindow::InputDebug;

  tk::Terminal<tk::AnsiBackend<tk::StringWriter>> terminal(
      tk::AnsiBackend<tk::StringWriter>(tk::StringWriter{}, [] { return tk::IoResult<tk::Size>(tk::Size{kWidth, kHeight}); }));
  tk::Buffer drawn;
  ASSERT_TRUE(terminal
                  .draw([&](tk::Frame& frame) {
                    s.layout.render(frame.area(), frame.buffer(), s.state, s.state.theme);
                    drawn = frame.buffer();
                  })
                  .has_value());
  const std::string bytes = terminal.backend().writer().take();
  base::TempDir dir;
  std::ofstream(dir / "in", std::ios::binary)
      << "case " << kWidth << " " << kHeight << " " << bytes.size() << "\n" << bytes << "\n";
  const std::string command = std::string("/usr/bin/python3 ") + OW_SOURCE_DIR +
                              "/src/tui_kit/testdata/pyte_screen.py < " + (dir / "in").string() + " > " +
                              (dir / "out").string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream out(dir / "out");
  std::string line;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(std::getline(out, line));
  ASSERT_TRUE(std::getline(out, line) && line == "case");
  int mismatches = 0;
  for (std::uint16_t y = 0; y < kHeight; ++y) {
    std::uint16_t covered_until = 0;
    for (std::uint16_t x = 0; x < kWidth; ++x) {
      ASSERT_TRUE(std::getline(out, line));
      const tk::Cell& cell = drawn.at(x, y);
      if (x < covered_until) continue;
      covered_until = static_cast<std::uint16_t>(x + cell.symbol.width());
      const std::string got = line.substr(0, line.find(' '));
      if (got != hex_of(cell.symbol.view()) && ++mismatches <= 5) {
        ADD_FAILURE() << "cell (" << x << ", " << y << "): pyte shows " << got << ", we drew "
                      << hex_of(cell.symbol.view());
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace ow::cli::tui::tui_layout_test
