// The last row of the interface: a pending flash, the disconnected notice, or the configured
// modules (directory, source control, facet, model, permissions, context) as padded blocks,
// split into rotating pages when they do not fit. Stateless: every frame rebuilds the blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/state/navigation.hpp"
#include "config/tui.hpp"
#include "core/state/context_usage.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

struct AppState;

using StatusLineModules = std::vector<config::TuiStatusLineKind>;

StatusLineModules status_line_modules(const std::vector<config::TuiStatusLineItem>& items);

struct StatusSpan {
  std::string text;
  std::optional<tui_theme::ThemeToken> token;  // none: the active facet's colour
  friend bool operator==(const StatusSpan&, const StatusSpan&) = default;
};

struct StatusBlock {
  std::vector<StatusSpan> spans;
  std::optional<HitTarget> target;
  // The spans' display widths plus one blank of padding on each side.
  std::size_t width() const;
  friend bool operator==(const StatusBlock&, const StatusBlock&) = default;
};

// The sum of the blocks' widths plus one separator column between neighbours.
std::size_t status_blocks_width(const std::vector<StatusBlock>& blocks);

// What the status line reads beside the application state.
struct StatusLineContext {
  const StatusLineModules* modules = nullptr;
  std::optional<std::string> home;                        // the HOME directory, when set
  const config::TuiKeyboardConfig* keyboard = nullptr;  // for the disconnected notice's key label
};

inline constexpr std::string_view kDisconnectedNotice = "Disconnected from the daemon. Press {} twice to leave.";

// "~" for HOME itself, "~/rest" below it; more than three components keep the last two.
std::string status_directory_text(std::string_view path, const std::optional<std::string>& home);

std::vector<StatusBlock> build_status_segments(const AppState& state, const StatusLineContext& context);
std::vector<StatusBlock> fit_status_segments(std::vector<StatusBlock> segments, std::uint16_t width,
                                             std::uint64_t rotation);

void render_status_line(const StatusLineContext& context, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                        const AppState& state, const tui_theme::Theme& theme);
void record_status_regions(const StatusLineContext& context, ::ow::tui::Rect area, AppState& state);

std::optional<std::uint32_t> context_remaining_permille(const core::ContextUsageSnapshot& usage);
std::string format_context_remaining(const core::ContextUsageSnapshot& usage);
std::uint32_t context_tokens_left(const core::ContextUsageSnapshot& usage);

}  // namespace ow::cli::tui
