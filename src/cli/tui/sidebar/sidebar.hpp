// The sidebar beside the conversation: four stacked panes (session, flagged files, background
// jobs, todos), open, collapsed to a two-column strip, or hidden. Built fresh each frame; the
// open flags and the collapsed state live in the application state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/state/app_state.hpp"
#include "cli/tui/state/navigation.hpp"
#include "config/tui.hpp"
#include "config/tui_keyboard.hpp"
#include "core/tool/job_snapshot.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

enum class SidebarState : std::uint8_t { open, collapsed };

struct SidebarGeometry {
  config::TuiSidebarSide side = config::TuiSidebarSide::right;
  SidebarState state = SidebarState::open;
  friend constexpr bool operator==(SidebarGeometry, SidebarGeometry) = default;
};

// Pane kinds; 1..3 name the open flags `AppState::sidebar_sections_expanded` [kind − 1].
enum class SidebarPaneKind : std::uint8_t { session = 0, flagged_files = 1, jobs = 2, todos = 3 };

struct SidebarPaneInfo {
  SidebarPaneKind kind;
  std::string_view title;
  std::string_view toggle_command;
  std::uint16_t open_height;
};
inline constexpr std::array<SidebarPaneInfo, 4> kSidebarPanes{{
    {SidebarPaneKind::session, "Session", "toggle-sidebar", 5},
    {SidebarPaneKind::flagged_files, "Flagged files", "toggle-sidebar-flags", 4},
    {SidebarPaneKind::jobs, "Async Jobs", "toggle-sidebar-jobs", 8},
    {SidebarPaneKind::todos, "Todos", "toggle-sidebar-todos", 12},
}};

// Kind 1, 2, 3: their flag (flagged files, jobs, todos); any other kind: open.
bool pane_is_open(const std::array<bool, 3>& flags, std::uint8_t kind);

struct SidebarPanePlacement {
  std::size_t pane_index = 0;
  ::ow::tui::Rect header;
  bool has_body = false;
  ::ow::tui::Rect body;
  SidebarPaneKind kind = SidebarPaneKind::session;
  friend bool operator==(const SidebarPanePlacement&, const SidebarPanePlacement&) = default;
};

// The panes' area: 3 columns narrower, 2 in on the right side, 1 in on the left; empty at 3
// columns or fewer.
::ow::tui::Rect sidebar_content_rect(::ow::tui::Rect sidebar, config::TuiSidebarSide side);
// The first min(width, 2) columns.
::ow::tui::Rect sidebar_collapse_strip(::ow::tui::Rect sidebar);

struct SidebarPaneSlot {
  SidebarPaneKind kind;
  bool open = true;
};
// Stacks the panes from the top of `content`: open height (or 1 when closed) cut to the rows
// left, header first, one blank row between panes while rows remain.
std::vector<SidebarPanePlacement> place_sidebar_panes(::ow::tui::Rect content, std::span<const SidebarPaneSlot> panes);
// The four panes in order with the state's open flags.
std::vector<SidebarPanePlacement> layout_sidebar_panes(::ow::tui::Rect content, const AppState& app);

// What the panes show beyond the application state. The state has no mark yet for a daemon
// without the jobs window; until it does that comes in here.
struct SidebarExtras {
  // The session's directory for the flagged-file paths; when absent it is the sessions
  // directory joined with the session id (and none when that cannot be resolved).
  std::optional<std::string> session_dir;
  bool jobs_unavailable = false;
};

// The sidebar job order: live before finished, services first, newer activity first, handle.
std::vector<const JobRow*> sidebar_job_order(std::span<const JobRow> jobs);
// The rows the jobs pane lists: the daemon's jobs window when present (empty while the jobs
// viewer holds its own list), else the live top-level local jobs in the sidebar job order.
std::vector<const JobRow*> sidebar_job_rows(const AppState& app);
// The copy URL of the job on the jobs pane's row `row` (from 0), when it has one.
std::optional<std::string> sidebar_job_copy_url(const AppState& app, std::size_t row);
// The handle of the job on the jobs pane's row `row` (from 0).
std::optional<std::string> sidebar_job_handle(const AppState& app, std::size_t row);

// Hit targets the sidebar records (appended to `HitTargetKind`).
void register_sidebar_regions(LayoutHitMap& hit_map, const AppState& app, ::ow::tui::Rect sidebar,
                              SidebarGeometry geometry, const SidebarExtras& extras = {});

// One pane of the sidebar: its kind, title, toggle command and open height (the table above),
// and the drawing of its body.
class SidebarPane {
 public:
  explicit SidebarPane(SidebarPaneKind kind) : info_(kSidebarPanes[static_cast<std::size_t>(kind)]) {}
  virtual ~SidebarPane() = default;
  SidebarPaneKind kind() const noexcept { return info_.kind; }
  std::string_view title() const noexcept { return info_.title; }
  std::string_view toggle_command() const noexcept { return info_.toggle_command; }
  std::uint16_t open_height() const noexcept { return info_.open_height; }
  virtual void render(::ow::tui::Rect body, ::ow::tui::Buffer& buffer, const AppState& app,
                      const tui_theme::Theme& theme) const = 0;

 private:
  SidebarPaneInfo info_;
};

class SessionPane final : public SidebarPane {
 public:
  SessionPane() : SidebarPane(SidebarPaneKind::session) {}
  void render(::ow::tui::Rect body, ::ow::tui::Buffer& buffer, const AppState& app,
              const tui_theme::Theme& theme) const override;
};

class FlaggedFilesPane final : public SidebarPane {
 public:
  explicit FlaggedFilesPane(std::optional<std::string> session_dir = std::nullopt)
      : SidebarPane(SidebarPaneKind::flagged_files), session_dir_(std::move(session_dir)) {}
  void render(::ow::tui::Rect body, ::ow::tui::Buffer& buffer, const AppState& app,
              const tui_theme::Theme& theme) const override;

 private:
  std::optional<std::string> session_dir_;  // see SidebarExtras
};

class JobsPane final : public SidebarPane {
 public:
  explicit JobsPane(bool jobs_unavailable = false) : SidebarPane(SidebarPaneKind::jobs), unavailable_(jobs_unavailable) {}
  void render(::ow::tui::Rect body, ::ow::tui::Buffer& buffer, const AppState& app,
              const tui_theme::Theme& theme) const override;

 private:
  bool unavailable_;
};

class TodosPane final : public SidebarPane {
 public:
  TodosPane() : SidebarPane(SidebarPaneKind::todos) {}
  void render(::ow::tui::Rect body, ::ow::tui::Buffer& buffer, const AppState& app,
              const tui_theme::Theme& theme) const override;
};

class Sidebar {
 public:
  Sidebar(const AppState& app, const config::TuiKeyboardConfig& keyboard, const tui_theme::Theme& theme,
          SidebarGeometry geometry, SidebarExtras extras = {});
  // The pane list points at the members.
  Sidebar(const Sidebar&) = delete;
  Sidebar& operator=(const Sidebar&) = delete;
  void render(::ow::tui::Rect area, ::ow::tui::Buffer& buffer) const;
  const std::array<const SidebarPane*, 4>& panes() const noexcept { return panes_; }

 private:
  SessionPane session_;
  FlaggedFilesPane flagged_;
  JobsPane jobs_;
  TodosPane todos_;
  std::array<const SidebarPane*, 4> panes_;  // always these four, in this order
  const AppState& app_;
  const config::TuiKeyboardConfig& keyboard_;
  const tui_theme::Theme& theme_;
  SidebarGeometry geometry_;
  SidebarExtras extras_;
};

}  // namespace ow::cli::tui
