#include "cli/tui/attachment/screen.hpp"

#include <algorithm>

#include "cli/tui/popups/dialog.hpp"

namespace ow::cli::tui {

namespace {
constexpr std::size_t kPromptRowsMax = 5;
}

std::optional<::ow::tui::Position> render_attached_screen(AttachedScreen& screen, AppState& state,
                                                          ::ow::tui::Frame& frame, const config::TuiConfig& config) {
  const ::ow::tui::Rect area = frame.area();
  ::ow::tui::Buffer& buffer = frame.buffer();
  if (area.width < 4 || area.height < 4) return std::nullopt;
  const std::vector<std::string>& lines = state.prompt_input.lines();
  const std::uint16_t prompt_rows = static_cast<std::uint16_t>(
      std::clamp<std::size_t>(lines.size(), 1, std::min<std::size_t>(kPromptRowsMax, area.height - 2u)));
  const std::uint16_t status_row = static_cast<std::uint16_t>(area.y + area.height - prompt_rows - 1);
  const ::ow::tui::Rect conversation{area.x, area.y, area.width, static_cast<std::uint16_t>(status_row - area.y)};

  LayoutFlags flags;
  flags.show_thinking = config.show_all_thinking_blocks ? 1 : 0;
  flags.show_all_reminders = config.show_system_reminders ? 1 : 0;
  flags.math = config.render_math_as_unicode ? 1 : 0;
  const ConversationView view = ConversationView::from_app_state(state);
  render_conversation_surface(screen.surface, conversation, buffer, view, state, state.theme, flags);
  // Card heights settle over a few frames; ask for the next one until they have.
  if (screen.surface.cards_unsettled) state.next_frame_pending = true;

  std::string status;
  if (state.status_flash) {
    status = state.status_flash->text;
  } else if (state.daemon_disconnected) {
    status = "Disconnected from the session daemon";
  }
  buffer.set_stringn(area.x, status_row, status, area.width, state.theme.to_style(tui_theme::ThemeToken::warning));

  const std::size_t first = lines.size() > prompt_rows ? lines.size() - prompt_rows : 0;
  for (std::uint16_t row = 0; row < prompt_rows; ++row) {
    const std::size_t index = first + row;
    const std::string text = (row == 0 ? "> " : "  ") + (index < lines.size() ? lines[index] : std::string());
    buffer.set_stringn(area.x, static_cast<std::uint16_t>(status_row + 1 + row), text, area.width,
                       state.theme.to_style(tui_theme::ThemeToken::body));
  }
  draw_dialog_overlays(state, frame, area);
  if (state.floating_window != kNoFloatingWindow) return std::nullopt;
  const auto cursor = state.prompt_input.display_cursor();
  const std::size_t cursor_row = cursor.first >= first ? cursor.first - first : 0;
  return ::ow::tui::Position{
      static_cast<std::uint16_t>(std::min<std::size_t>(area.x + 2 + cursor.second, area.x + area.width - 1u)),
      static_cast<std::uint16_t>(status_row + 1 + std::min<std::size_t>(cursor_row, prompt_rows - 1u))};
}

}  // namespace ow::cli::tui
