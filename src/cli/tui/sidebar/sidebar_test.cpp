#include "cli/tui/sidebar/sidebar.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "cli/tui/sidebar/sidebar_model.hpp"
#include "cli/tui/state/state_testing.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/unicode/graphemes.hpp"
#include "tui_text/theme_testing.hpp"

namespace ow::cli::tui {
namespace {

namespace tk = ::ow::tui;
using config::TuiSidebarSide;
using tui_text::test_support::theme;
using tui_text::test_support::token;
using tui_theme::ThemeToken;

std::filesystem::path snap(std::string_view name) {
  return std::filesystem::path(OW_SOURCE_DIR) / "src/cli/tui/sidebar/testdata" / (std::string(name) + ".snap");
}

std::string row(const tk::Buffer& b, std::uint16_t y, std::uint16_t x0 = 0, std::uint16_t x1 = 0xFFFF) {
  std::string out;
  x1 = std::min(x1, b.area().right());
  for (std::uint16_t x = x0; x < x1; ++x) out += b.at(x, y).symbol.view();
  // Trailing blanks say nothing.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

AppState base_state() {
  AppState s = ::ow::cli::tui::testing::fresh();
  s.session_id = core::SessionId::parse("0k3a9z-amber").value();
  s.active_model = "claude-sonnet-4";
  return s;
}

core::TodoSnapshot todo(std::uint64_t id, std::string title, core::TodoStatus status = core::TodoStatus::pending,
                        std::vector<std::uint64_t> deps = {}) {
  core::TodoSnapshot t;
  t.id = id;
  t.title = std::move(title);
  t.status = status;
  t.emitted_at = base::Timestamp{static_cast<std::int64_t>(id), 0};
  t.dependencies = std::move(deps);
  return t;
}

JobRow job(std::string handle, std::string name, core::JobStatus status, core::JobKind kind, std::int64_t started) {
  JobRow r;
  r.job.handle = std::move(handle);
  r.job.tool_name = std::move(name);
  r.job.status = std::move(status);
  r.job.kind = std::move(kind);
  r.job.created_at = base::Timestamp{started - 5, 0};
  r.job.started_at = base::Timestamp{started, 0};
  return r;
}

tk::Buffer draw(const AppState& s, tk::Rect area, SidebarGeometry g, SidebarExtras extras = {},
                const config::TuiKeyboardConfig& keyboard = {}) {
  tk::Buffer buffer(tk::Rect{0, 0, static_cast<std::uint16_t>(area.x + area.width), static_cast<std::uint16_t>(area.y + area.height)});
  Sidebar(s, keyboard, theme(), g, extras).render(area, buffer);
  return buffer;
}

// --- Placement ---------------------------------------------------------------------------

struct Placed {
  SidebarPaneKind kind;
  std::uint16_t header_y;
  std::uint16_t body_y;
  std::uint16_t body_h;  // 0: no body
  friend bool operator==(const Placed&, const Placed&) = default;
};

std::vector<Placed> placed(const std::vector<SidebarPanePlacement>& ps) {
  std::vector<Placed> out;
  for (const auto& p : ps) out.push_back({p.kind, p.header.y, p.has_body ? p.body.y : std::uint16_t{0}, p.has_body ? p.body.height : std::uint16_t{0}});
  return out;
}

TEST(SidebarPlacement, Stacking) {
  using K = SidebarPaneKind;
  const SidebarPaneSlot all_open[] = {{K::session, true}, {K::flagged_files, true}, {K::jobs, true}, {K::todos, true}};
  const SidebarPaneSlot jobs_closed[] = {{K::session, true}, {K::flagged_files, true}, {K::jobs, false}, {K::todos, true}};
  const SidebarPaneSlot three[] = {{K::session, true}, {K::jobs, true}, {K::todos, true}};
  struct Row {
    const char* name;
    std::span<const SidebarPaneSlot> slots;
    std::uint16_t height;
    std::vector<Placed> expected;
  };
  const Row rows[] = {
      {"40 rows, all open", all_open, 40,
       {{K::session, 0, 1, 4}, {K::flagged_files, 6, 7, 3}, {K::jobs, 11, 12, 7}, {K::todos, 20, 21, 11}}},
      {"9 rows", all_open, 9, {{K::session, 0, 1, 4}, {K::flagged_files, 6, 7, 2}}},
      {"a closed pane takes its header alone", jobs_closed, 40,
       {{K::session, 0, 1, 4}, {K::flagged_files, 6, 7, 3}, {K::jobs, 11, 0, 0}, {K::todos, 13, 14, 11}}},
      {"10 rows, session, jobs, todos", three, 10, {{K::session, 0, 1, 4}, {K::jobs, 6, 7, 3}}},
      {"one row", all_open, 1, {{K::session, 0, 0, 0}}},
      {"6 rows: the spacer fills the last", all_open, 6, {{K::session, 0, 1, 4}}},
      {"7 rows: a header alone", all_open, 7, {{K::session, 0, 1, 4}, {K::flagged_files, 6, 0, 0}}},
      {"no rows", all_open, 0, {}},
  };
  for (const auto& r : rows)
    EXPECT_EQ(placed(place_sidebar_panes(tk::Rect{2, 0, 37, r.height}, r.slots)), r.expected) << r.name;
}

TEST(SidebarPlacement, ThePanesInOrder) {
  const AppState s = base_state();
  const Sidebar sidebar(s, {}, theme(), {});
  std::vector<std::tuple<int, std::string_view, std::string_view, int>> got;
  for (const SidebarPane* p : sidebar.panes())
    got.emplace_back(static_cast<int>(p->kind()), p->title(), p->toggle_command(), p->open_height());
  EXPECT_EQ(got, (std::vector<std::tuple<int, std::string_view, std::string_view, int>>{
                     {0, "Session", "toggle-sidebar", 5},
                     {1, "Flagged files", "toggle-sidebar-flags", 4},
                     {2, "Async Jobs", "toggle-sidebar-jobs", 8},
                     {3, "Todos", "toggle-sidebar-todos", 12}}));
}

TEST(SidebarPlacement, ContentRectAndStrip) {
  EXPECT_EQ(sidebar_content_rect({80, 0, 40, 36}, TuiSidebarSide::right), (tk::Rect{82, 0, 37, 36}));
  EXPECT_EQ(sidebar_content_rect({0, 0, 40, 36}, TuiSidebarSide::left), (tk::Rect{1, 0, 37, 36}));
  EXPECT_TRUE(sidebar_content_rect({0, 0, 3, 36}, TuiSidebarSide::left).is_empty());
  EXPECT_EQ(sidebar_collapse_strip({80, 0, 40, 36}), (tk::Rect{80, 0, 2, 36}));
  EXPECT_EQ(sidebar_collapse_strip({80, 0, 1, 36}), (tk::Rect{80, 0, 1, 36}));
  EXPECT_TRUE(pane_is_open({false, true, true}, 0));
  EXPECT_FALSE(pane_is_open({false, true, true}, 1));
  EXPECT_TRUE(pane_is_open({false, false, false}, 7));
}

// --- Frames ------------------------------------------------------------------------------

AppState busy_state() {
  AppState s = base_state();
  s.session_title.title = "Fix the flaky upload test";
  s.session_title.applied = true;
  s.active_facet = "review";
  s.session_starred = true;
  s.async_jobs = {job("a", "cargo test", {core::JobStatus::Running{}}, core::KnownJobKind::Shell, 100),
                  job("b", "dev-server", {core::JobStatus::Running{}}, core::KnownJobKind::Service, 50),
                  job("c", "lint", {core::JobStatus::Completed{0, {}}}, core::KnownJobKind::Shell, 10)};
  s.todos = {todo(1, "Reproduce the failure", core::TodoStatus::done), todo(2, "Find the race", core::TodoStatus::in_progress),
             todo(3, "Write the fix", core::TodoStatus::pending, {2}), todo(4, "Ask about CI", core::TodoStatus::blocked)};
  return s;
}

TEST(SidebarFrame, FortyRowsAllOpen) {
  AppState s = busy_state();
  s.flagged_files = {{"/tmp/s/0k3a9z-amber/notes.md", core::FlagMode::included}, {"src/upload.rs", core::FlagMode::referenced}};
  SidebarExtras extras{std::string("/tmp/s/0k3a9z-amber"), false};
  const tk::Buffer b = draw(s, {0, 0, 40, 40}, {TuiSidebarSide::right, SidebarState::open}, extras);
  EXPECT_EQ(row(b, 0), "│ 0k3a9z-amber");
  EXPECT_EQ(row(b, 1), "│ Fix the flaky upload test");
  EXPECT_EQ(row(b, 2), "│ model: claude-sonnet-4");
  EXPECT_EQ(row(b, 3), "│ facet: review");
  EXPECT_EQ(row(b, 4), "│ id: 0k3a9z-amber *");
  EXPECT_EQ(row(b, 5), "│");
  EXPECT_EQ(row(b, 6), "│ Flagged files             [Ctrl+F2] ▾");
  EXPECT_EQ(row(b, 7), "│ [R] src/upload.rs");
  EXPECT_EQ(row(b, 8), "│ [I] $SESSION_DIR/notes.md");
  EXPECT_EQ(row(b, 11), "│ Async Jobs (2 active)     [Ctrl+F3] ▾");
  EXPECT_EQ(row(b, 12), "│ Active 2/3");
  EXPECT_EQ(row(b, 13), "│ [⠋] dev-server");
  EXPECT_EQ(row(b, 14), "│ [⠋] cargo test");
  EXPECT_EQ(row(b, 20), "│ Todos                     [Ctrl+F4] ▾");
  EXPECT_EQ(row(b, 21), "│ Pending 3/4");
  EXPECT_EQ(row(b, 22), "│ [>] #2 Find the race");
  EXPECT_EQ(row(b, 23), "│ [!] #4 Ask about CI");
  EXPECT_EQ(row(b, 24), "│ [ ] #3 Write the fix");
  EXPECT_EQ(row(b, 32), "│");
  // The waiting todo is dimmed, mark and text.
  EXPECT_EQ(b.at(2, 24).fg, token(ThemeToken::dim).fg.value());
  EXPECT_EQ(b.at(9, 24).fg, token(ThemeToken::dim).fg.value());
  EXPECT_EQ(b.at(2, 22).fg, token(ThemeToken::info).fg.value());
  // The state glyph is the indicator, the key hint muted.
  EXPECT_EQ(b.at(38, 6).fg, token(ThemeToken::sidebar_pane_state_indicator).fg.value());
  EXPECT_EQ(b.at(30, 6).fg, token(ThemeToken::muted).fg.value());
  EXPECT_EQ(b.at(0, 20).fg, token(ThemeToken::border).fg.value());
  EXPECT_TRUE(tk::testing::matches_snapshot(b, snap("sidebar_40_rows")));
}

TEST(SidebarFrame, NineRowsShowSessionAndTwoFlaggedRows) {
  AppState s = base_state();
  s.flagged_files = {{"a.txt", core::FlagMode::included}, {"b.txt", core::FlagMode::included}, {"c.txt", core::FlagMode::referenced}};
  const tk::Buffer b = draw(s, {0, 0, 40, 9}, {TuiSidebarSide::right, SidebarState::open});
  EXPECT_EQ(row(b, 1), "│ no session title");
  EXPECT_EQ(row(b, 5), "│");
  EXPECT_EQ(row(b, 6), "│ Flagged files             [Ctrl+F2] ▾");
  EXPECT_EQ(row(b, 7), "│ [R] c.txt");
  EXPECT_EQ(row(b, 8), "│ [I] b.txt");
  EXPECT_TRUE(b.at(2, 1).modifier.contains(tk::Modifier::kItalic));
}

TEST(SidebarFrame, ClosedJobsPaneShowsItsHeaderAlone) {
  AppState s = base_state();
  s.sidebar_sections_expanded.expanded = {true, false, true};
  const tk::Buffer b = draw(s, {80, 0, 40, 20}, {TuiSidebarSide::right, SidebarState::open});
  EXPECT_EQ(row(b, 11, 80), "│ Async Jobs                [Ctrl+F3] ▸");
  EXPECT_EQ(row(b, 12, 80), "│");
  EXPECT_EQ(row(b, 13, 80), "│ Todos                     [Ctrl+F4] ▾");
  EXPECT_EQ(row(b, 14, 80), "│ No todos");

  // A rebound key shows in the hint; an unbound one leaves the glyph alone.
  config::TuiKeyboardConfig keys;
  keys.commands.insert_or_assign("toggle-sidebar-jobs", config::TuiCommandKeyBinding{{"Alt+J"}});
  keys.commands.insert_or_assign("toggle-sidebar-todos", config::TuiCommandKeyBinding{});
  const tk::Buffer rebound = draw(s, {80, 0, 40, 20}, {TuiSidebarSide::right, SidebarState::open}, {}, keys);
  EXPECT_EQ(row(rebound, 11, 80), "│ Async Jobs                  [Alt+J] ▸");
  EXPECT_EQ(row(rebound, 13, 80), "│ Todos                               ▾");
}

TEST(SidebarFrame, NarrowAndCollapsed) {
  const AppState s = base_state();
  struct Row {
    const char* name;
    tk::Rect area;
    SidebarGeometry geometry;
    std::vector<std::string> rows;
  };
  const Row rows[] = {
      {"3-column open sidebar: background and separator", {0, 0, 3, 3}, {TuiSidebarSide::right, SidebarState::open}, {"│", "│", "│"}},
      {"3-column open sidebar on the left", {0, 0, 3, 3}, {TuiSidebarSide::left, SidebarState::open}, {"  │", "  │", "  │"}},
      {"collapsed left", {0, 0, 2, 5}, {TuiSidebarSide::left, SidebarState::collapsed}, {" │", " │", ">│", " │", " │"}},
      {"collapsed right", {0, 0, 2, 4}, {TuiSidebarSide::right, SidebarState::collapsed}, {"│", "│", "│<", "│"}},
      {"collapsed, wider rectangle: the strip alone", {0, 0, 6, 2}, {TuiSidebarSide::right, SidebarState::collapsed}, {"│", "│<"}},
      {"collapsed, one column on the left", {0, 0, 1, 3}, {TuiSidebarSide::left, SidebarState::collapsed}, {"", ">", ""}},
      // Headers 5 columns wide: the suffix takes them all and is cut, the title gets none.
      {"open, 8 columns", {0, 0, 8, 7}, {TuiSidebarSide::right, SidebarState::open},
       {"│ 0k3a9", "│ no se", "│ model", "│ facet", "│ id: …", "│", "│ [Ctrl"}},
  };
  for (const auto& r : rows) {
    const tk::Buffer b = draw(s, r.area, r.geometry);
    for (std::uint16_t y = 0; y < r.rows.size(); ++y) EXPECT_EQ(row(b, y), r.rows[y]) << r.name << " row " << y;
  }
  const tk::Buffer left = draw(s, {0, 0, 2, 5}, {TuiSidebarSide::left, SidebarState::collapsed});
  EXPECT_EQ(left.at(0, 2).fg, token(ThemeToken::facet_chrome).fg.value());
  EXPECT_EQ(left.at(1, 0).fg, token(ThemeToken::border).fg.value());
  EXPECT_TRUE(tk::testing::matches_snapshot(left, snap("sidebar_collapsed_left")));
}

TEST(SidebarFrame, TwelveTodosShowTheCountAndTenRows) {
  AppState s = base_state();
  for (std::uint64_t i = 1; i <= 12; ++i) s.todos.push_back(todo(i, "step " + std::to_string(i)));
  s.sidebar_sections_expanded.expanded = {false, false, true};
  const tk::Buffer b = draw(s, {0, 0, 40, 30}, {TuiSidebarSide::right, SidebarState::open});
  // Session 0..4, flags 6, jobs 8, todos 10..21.
  EXPECT_EQ(row(b, 10), "│ Todos                     [Ctrl+F4] ▾");
  EXPECT_EQ(row(b, 11), "│ Pending 12/12");
  EXPECT_EQ(row(b, 12), "│ [ ] #1 step 1");
  EXPECT_EQ(row(b, 21), "│ [ ] #10 step 10");
  EXPECT_EQ(row(b, 22), "│");
}

TEST(SidebarFrame, FlaggedPathsRelativeToTheSessionAndCut) {
  const std::vector<core::FlagEntry> flags{
      {"/tmp/sessions/s1", core::FlagMode::included},
      {"/tmp/sessions/s1/deep/file.txt", core::FlagMode::included},
      {"/tmp/sessions/s10/other.txt", core::FlagMode::referenced},  // a sibling, not below
      {"/very/long/absolute/path/to/some/file/in/the/tree.rs", core::FlagMode::referenced},
  };
  const std::optional<std::string> dir("/tmp/sessions/s1");
  const auto rows = flagged_file_rows(flags, dir, 34, 10);  // 30 columns for the path
  ASSERT_EQ(rows.size(), 3u);  // newest first, at most three
  EXPECT_EQ(rows[0].text, "...to/some/file/in/the/tree.rs");  // an absolute path keeps its end
  EXPECT_EQ(rows[1].text, "/tmp/sessions/s10/other.txt");
  EXPECT_EQ(rows[2].text, "$SESSION_DIR/deep/file.txt");
  EXPECT_EQ(flagged_file_rows(std::span(flags).first(1), dir, 34, 10)[0].text, "$SESSION_DIR");
  EXPECT_EQ(flagged_file_rows(flags, dir, 34, 2).size(), 2u);
  const std::vector<core::FlagEntry> relative{{"a/very/long/relative/path/name.txt", core::FlagMode::included}};
  EXPECT_EQ(flagged_file_rows(relative, std::nullopt, 24, 10)[0].text, "a/very/long/relat...");

  // Without a directory given, the sessions directory of the environment is used.
  AppState s = base_state();
  const auto own = session_dir_of(s, {});
  if (own) {
    EXPECT_TRUE(own->ends_with("/0k3a9z-amber")) << *own;
  }
  EXPECT_EQ(session_dir_of(s, {std::string("/x"), false}), "/x");
}

TEST(SidebarJobs, OrderWithoutAJobsWindow) {
  AppState s = base_state();
  s.async_jobs = {job("x", "older", {core::JobStatus::Running{}}, core::KnownJobKind::Shell, 100),
                  job("done", "finished", {core::JobStatus::Completed{0, {}}}, core::KnownJobKind::Service, 500),
                  job("y", "newer", {core::JobStatus::Running{}}, core::KnownJobKind::Shell, 200),
                  job("svc", "service", {core::JobStatus::Running{}}, core::KnownJobKind::Service, 10)};
  JobRow child = job("kid", "child", {core::JobStatus::Running{}}, core::KnownJobKind::Shell, 900);
  child.job.parent = core::ParentRef{core::ParentRef::Subagent{"x"}};
  s.async_jobs.push_back(child);

  std::vector<std::string> order;
  for (const JobRow* r : sidebar_job_order(s.async_jobs)) order.push_back(r->job.handle);
  EXPECT_EQ(order, (std::vector<std::string>{"svc", "kid", "y", "x", "done"}));
  std::vector<std::string> listed;
  for (const JobRow* r : sidebar_job_rows(s)) listed.push_back(r->job.handle);
  EXPECT_EQ(listed, (std::vector<std::string>{"svc", "y", "x"}));

  // Equal keys fall back to the handle, then to the list order.
  AppState tie = base_state();
  tie.async_jobs = {job("b", "1", {core::JobStatus::Queued{}}, core::KnownJobKind::Shell, 10),
                    job("a", "2", {core::JobStatus::Queued{}}, core::KnownJobKind::Shell, 10)};
  EXPECT_EQ(sidebar_job_order(tie.async_jobs).front()->job.handle, "a");
}

TEST(SidebarJobs, RowsCountsAndOverflow) {
  AppState s = base_state();
  for (int i = 0; i < 9; ++i)
    s.async_jobs.push_back(job("j" + std::to_string(i), "job " + std::to_string(i), {core::JobStatus::Running{}},
                               core::KnownJobKind::Shell, 100 - i));
  s.async_jobs.push_back(job("z", "gone", {core::JobStatus::Cancelled{}}, core::KnownJobKind::Shell, 1));
  struct Row {
    std::uint16_t body_height;
    std::size_t shown, more;
  };
  for (const Row r : {Row{7, 5, 4}, Row{10, 9, 0}, Row{11, 9, 0}, Row{2, 0, 9}, Row{1, 0, 0}}) {
    const JobsPaneModel m = jobs_pane_model(s, {}, r.body_height);
    EXPECT_EQ(m.header, "Active 9/10");
    EXPECT_EQ(m.rows.size(), r.shown) << r.body_height;
    EXPECT_EQ(m.more, r.more) << r.body_height;
  }
  const tk::Buffer b = draw(s, {0, 0, 40, 20}, {TuiSidebarSide::right, SidebarState::open});
  EXPECT_EQ(row(b, 12), "│ Active 9/10");
  EXPECT_EQ(row(b, 13), "│ [⠋] job 0");
  EXPECT_EQ(row(b, 17), "│ [⠋] job 4");
  EXPECT_EQ(row(b, 18), "│ +4 more");

  // The daemon's jobs window, when present, is what is listed.
  core::JobsWindowResponseV1 window;
  window.active_sidebar = core::ActiveJobsSidebarV1{};
  for (int i = 0; i < 3; ++i) {
    core::JobSummaryV1 row;
    row.handle = "w" + std::to_string(i);
    row.name = "remote " + std::to_string(i);
    row.status = {core::JobStatus::Running{}};
    window.active_sidebar->rows.push_back(row);
  }
  window.active_sidebar->active_top_level = 12;
  window.active_sidebar->total_jobs = 30;
  s.active_jobs_summary = window;
  const JobsPaneModel m = jobs_pane_model(s, {}, 7);
  EXPECT_EQ(m.header, "Active 12/30");
  ASSERT_EQ(m.rows.size(), 3u);
  EXPECT_EQ(m.rows[0].title, "remote 0");
  EXPECT_EQ(m.more, 12u - 5u);  // active − (body height − 2)

  s.active_jobs_summary->active_sidebar->rows.clear();
  EXPECT_TRUE(jobs_pane_model(s, {}, 7).empty);
  EXPECT_TRUE(jobs_pane_model(s, {std::nullopt, true}, 7).unavailable);
  const tk::Buffer unavailable = draw(s, {0, 0, 40, 20}, {TuiSidebarSide::right, SidebarState::open}, {std::nullopt, true});
  EXPECT_EQ(row(unavailable, 12), "│ Jobs unavailable: upgrade daemon");
}

TEST(SidebarFrame, SessionPaneDetails) {
  AppState s = base_state();
  s.served_model = core::ServedModelSnapshot{"gpt-5", std::string("GPT 5"), "openai", {}, {}};
  s.adventurous_handoff_active = true;
  s.active_facet = "  ";
  const tk::Buffer b = draw(s, {0, 0, 20, 5}, {TuiSidebarSide::right, SidebarState::open});
  EXPECT_EQ(row(b, 2), "│ model: [openai] G");
  EXPECT_EQ(row(b, 3), "│ facet: ‼default‼");
  EXPECT_EQ(b.at(9, 3).fg, token(ThemeToken::error).fg.value());
  // The id is cut to the width minus 4: 17 − 4 = 13 columns.
  s.session_id = core::SessionId::parse("0k3a9z-amberlongname").value();
  const tk::Buffer id = draw(s, {0, 0, 20, 5}, {TuiSidebarSide::right, SidebarState::open});
  EXPECT_EQ(row(id, 4), "│ id: 0k3a9z-amber…");
}

// --- Regions -----------------------------------------------------------------------------

struct Region {
  HitTargetKind kind;
  tk::Rect rect;
  std::uint32_t first = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

std::vector<Region> regions(const LayoutHitMap& map) {
  std::vector<Region> out;
  for (const auto& r : map.regions()) out.push_back({r.target.kind, r.rect, r.target.first});
  return out;
}

TEST(SidebarRegions, CollapsedNarrowAndOpen) {
  using K = HitTargetKind;
  AppState s = base_state();
  s.sidebar_sections_expanded.expanded = {false, false, false};
  struct Row {
    const char* name;
    tk::Rect rect;
    SidebarGeometry geometry;
    std::vector<Region> expected;
  };
  const Row rows[] = {
      {"collapsed: the strip alone, whatever the width", {80, 0, 40, 20}, {TuiSidebarSide::right, SidebarState::collapsed},
       {{K::SidebarToggle, {80, 0, 2, 20}}}},
      {"collapsed, one column", {80, 0, 1, 20}, {TuiSidebarSide::left, SidebarState::collapsed}, {{K::SidebarToggle, {80, 0, 1, 20}}}},
      {"open, 3 columns: nothing", {80, 0, 3, 20}, {TuiSidebarSide::right, SidebarState::open}, {}},
      {"empty", {80, 0, 0, 20}, {TuiSidebarSide::right, SidebarState::collapsed}, {}},
      {"open on the right: edge column, headers, the session line", {80, 0, 40, 20}, {TuiSidebarSide::right, SidebarState::open},
       {{K::SidebarToggle, {80, 0, 1, 20}},
        {K::SidebarPaneHeader, {82, 0, 37, 1}, 0},
        {K::SidebarSessionLine, {82, 1, 37, 1}},
        {K::SidebarPaneHeader, {82, 6, 37, 1}, 1},
        {K::SidebarPaneHeader, {82, 8, 37, 1}, 2},
        {K::SidebarPaneHeader, {82, 10, 37, 1}, 3}}},
      {"open on the left: the right-most column", {0, 0, 40, 1}, {TuiSidebarSide::left, SidebarState::open},
       {{K::SidebarToggle, {39, 0, 1, 1}}, {K::SidebarPaneHeader, {1, 0, 37, 1}, 0}}},
  };
  for (const auto& r : rows) {
    LayoutHitMap map;
    register_sidebar_regions(map, s, r.rect, r.geometry);
    EXPECT_EQ(regions(map), r.expected) << r.name;
  }
}

TEST(SidebarRegions, PaneRowsFollowWhatIsDrawn) {
  using K = HitTargetKind;
  AppState s = base_state();
  s.sidebar_sections_expanded.expanded = {true, true, true};
  for (int i = 0; i < 5; ++i)
    s.async_jobs.push_back(job("j" + std::to_string(i), "job", {core::JobStatus::Running{}}, core::KnownJobKind::Shell, 100 - i));
  s.async_jobs[0].job.kind = core::KnownJobKind::Service;
  s.async_jobs[0].job.service_state = core::ServiceState{core::ServiceState::Running{}};
  s.async_jobs[0].job.copy_url = "http://127.0.0.1:3000";
  s.todos = {todo(7, "a"), todo(8, "b", core::TodoStatus::done)};
  s.flagged_files = {{"x", core::FlagMode::included}};
  LayoutHitMap map;
  // Session 0..4, flags 6..9, jobs 11..14 (header, "Active", two jobs... cut by the frame), todos absent.
  register_sidebar_regions(map, s, {0, 0, 40, 15}, {TuiSidebarSide::right, SidebarState::open});
  const std::vector<Region> expected{
      {K::SidebarToggle, {0, 0, 1, 15}},
      {K::SidebarPaneHeader, {2, 0, 37, 1}, 0},
      {K::SidebarSessionLine, {2, 1, 37, 1}},
      {K::SidebarPaneHeader, {2, 6, 37, 1}, 1},
      {K::SidebarFlaggedFile, {2, 7, 37, 1}, 0},
      {K::SidebarPaneHeader, {2, 11, 37, 1}, 2},
      // Body of 3 rows and 5 jobs: "Active", one job, the overflow line without a region.
      {K::SidebarJob, {2, 13, 37, 1}, 0},
      {K::SidebarJobLink, {6, 13, 2, 1}, 0},
  };
  EXPECT_EQ(regions(map), expected);

  LayoutHitMap todos_map;
  s.sidebar_sections_expanded.expanded = {false, false, true};
  register_sidebar_regions(todos_map, s, {0, 0, 40, 30}, {TuiSidebarSide::right, SidebarState::open});
  const auto all = regions(todos_map);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), (Region{K::SidebarTodo, {2, 12, 37, 1}, 0}));
  EXPECT_EQ(todos_map.regions().back().target.second, 7u);
}

// --- Hostile text and odd sizes -------------------------------------------------------------

bool holds_control(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto c = tk::decode_char(s, pos);
    if (c.code_point < 0x20 || c.code_point == 0x7F || (c.code_point >= 0x80 && c.code_point < 0xA0)) return true;
    pos += c.length;
  }
  return false;
}

TEST(SidebarFrame, HostileTextNeverReachesACell) {
  const std::string evil = "x\x1b[2J\xc2\x9b\xe2\x80\xae\t" + std::string(10'000, 'w');
  AppState s = base_state();
  s.session_title.title = evil;
  s.session_title.applied = true;
  s.active_model = evil;
  s.active_facet = evil;
  s.async_jobs = {job("h", evil, {core::JobStatus::Unknown{evil}}, core::KnownJobKind::Shell, 1)};
  s.todos = {todo(1, evil)};
  s.flagged_files = {{evil, core::FlagMode::included}, {"/" + evil, core::FlagMode::referenced}};
  for (const auto side : {TuiSidebarSide::left, TuiSidebarSide::right}) {
    const tk::Buffer b = draw(s, {0, 0, 40, 40}, {side, SidebarState::open}, {std::string("/tmp"), false});
    for (const auto& cell : b.content()) EXPECT_FALSE(holds_control(cell.symbol.view())) << cell.symbol.view();
    EXPECT_NE(row(b, 1).find("\xEF\xBF\xBD"), std::string::npos) << row(b, 1);  // U+FFFD where the escape was
  }
}

TEST(SidebarFrame, RandomSizesDrawInsideTheirRectangle) {
  std::mt19937 rng(98);
  AppState s = busy_state();
  for (int i = 0; i < 300; ++i) {
    const auto w = static_cast<std::uint16_t>(rng() % 70);
    const auto h = static_cast<std::uint16_t>(rng() % 50);
    const SidebarGeometry g{rng() % 2 ? TuiSidebarSide::left : TuiSidebarSide::right,
                            rng() % 2 ? SidebarState::open : SidebarState::collapsed};
    s.sidebar_sections_expanded.expanded = {rng() % 2 == 0, rng() % 2 == 0, rng() % 2 == 0};
    // A buffer larger than the sidebar: nothing may be written outside it.
    tk::Buffer b(tk::Rect{0, 0, static_cast<std::uint16_t>(w + 4), static_cast<std::uint16_t>(h + 2)});
    const tk::Buffer before = b;
    const tk::Rect area{2, 1, w, h};
    Sidebar(s, {}, theme(), g).render(area, b);
    for (std::uint16_t y = 0; y < b.area().height; ++y)
      for (std::uint16_t x = 0; x < b.area().width; ++x)
        if (!area.contains({x, y})) {
          ASSERT_EQ(b.at(x, y), before.at(x, y)) << w << "x" << h << " at " << x << "," << y;
        }
    LayoutHitMap map;
    register_sidebar_regions(map, s, area, g);
    for (const auto& r : map.regions()) {
      EXPECT_FALSE(r.rect.is_empty());
      EXPECT_EQ(r.rect.intersection(area), r.rect) << w << "x" << h;
    }
  }
}

}  // namespace
}  // namespace ow::cli::tui
