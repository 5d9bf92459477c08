// A runtime note of the interface (a stream gap, a failure, a model switch, an MCP server's
// state, ...), a decision of the autonomous permission classifier or the notice of a session
// export: a headline in the record's colour and, for some, a body of the other lines.
#pragma once

#include <optional>
#include <string>

#include "cli/tui/surface/card.hpp"

namespace ow::cli::tui {

// The card's event kind (0 to 13) of a note kind; see the table in the source.
std::uint8_t system_event_kind(NoteKind kind, std::string_view text) noexcept;

struct SystemEventRecord {
  std::string headline;
  std::optional<std::string> body;
  tui_theme::ThemeToken token = tui_theme::ThemeToken::info;
  bool collapsible = false;
};
std::optional<SystemEventRecord> system_event_record(const ConversationView& view, std::uint64_t entry_index);

class SystemEventCard final : public Card {
 public:
  SystemEventCard(CardKey key, std::uint64_t entry_index) noexcept : Card(key), entry_index_(entry_index) {}

  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  void render_body(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;

 private:
  std::uint64_t entry_index_;
};

}  // namespace ow::cli::tui
