// A system reminder the daemon gave the model. Most are quiet: a dim "System reminder `name`"
// head whose body, the text the model received, shows only when expanded. The reasons the
// developer should act on show a fixed warning sentence instead, flowing from the head into
// the body and always shown whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/tui/surface/card.hpp"

namespace ow::cli::tui {

struct ReminderEntryView {
  std::string_view display_name;
  std::string_view body;
  const core::SystemReminderReason* reason = nullptr;
};

class SystemReminderCard final : public Card {
 public:
  SystemReminderCard(CardKey key, std::uint64_t entry_index) noexcept : Card(key), entry_index_(entry_index) {}

  CardLifecycle lifecycle(const CardRenderContext& context) const override;
  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  void render_body(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;
  std::uint16_t body_height(std::uint16_t width, std::uint8_t wrap_flag, const CardRenderContext& context) const override;

  std::uint64_t entry_index() const noexcept { return entry_index_; }

 private:
  std::uint64_t entry_index_;
};

// The reminder at the card's index, or nothing when that entry is of another kind.
std::optional<ReminderEntryView> system_reminder_card_entry(const SystemReminderCard& card, const ConversationView& view);
// The warning sentence of the reasons the developer should act on, or nothing for a quiet one.
std::optional<std::string> system_reminder_card_summary(const SystemReminderCard& card, const ConversationView& view);
std::optional<std::string> system_reminder_warning(const core::SystemReminderReason& reason, std::string_view body);
// The sentence as one `warning` span wrapped at the full width.
tui_text::CachedBody wrap_warning_text(std::string_view text, const tui_theme::Theme& theme, std::uint16_t width);

}  // namespace ow::cli::tui
