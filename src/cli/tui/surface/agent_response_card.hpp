// The card of what the model answered: a text or thinking segment of an assistant message, an
// assistant error, or the answer while it streams. The body is markdown; thinking and errors
// have a one-line head with the expansion indicator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/surface/assistant_segment.hpp"
#include "cli/tui/surface/card.hpp"
#include "tui_text/markdown/output.hpp"

namespace ow::cli::tui {

enum class SegmentKind : std::uint8_t { Text, Thinking, Plain, Muted, Label, Error };

struct ResponseSegment {
  SegmentKind kind = SegmentKind::Text;
  std::string text;
  friend bool operator==(const ResponseSegment&, const ResponseSegment&) = default;
};

// 0 finished text, 1 finished thinking, 2 assistant error, 3 streaming text, 4 streaming thinking.
using ResponsePhase = std::uint8_t;


class AgentResponseCard final : public Card {
 public:
  // `error_entry`: the slot shows an assistant error entry whole (its head needs a row).
  AgentResponseCard(CardKey key, CardSlot slot, bool error_entry) noexcept
      : Card(key), slot_(slot), error_entry_(error_entry) {}

  CardLifecycle lifecycle(const CardRenderContext& context) const override;
  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  void render_body(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  std::uint16_t head_height() const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;

  // The phase needs the view (whole entries are told apart by their entry's kind); a card built
  // without one reads as finished text.
  ResponsePhase phase(const ConversationView* view) const;
  std::vector<ResponseSegment> segments(const ConversationView& view, bool expanded) const;
  // The thinking duration in milliseconds, when the view records one for this segment.
  std::optional<std::uint64_t> thinking_ms(const ConversationView& view) const;

 private:
  CardSlot slot_;
  bool error_entry_ = false;
};

ResponsePhase response_phase(const AgentResponseCard& card, const ConversationView* view);
tui_theme::ThemeToken response_family_token(const CardSlot& slot, const ConversationView& view);
// "Thought", or "Thought for " and the duration as `format_duration_seconds` writes it.
std::string thought_label(std::optional<std::uint64_t> duration_ms);
// The pieces rendered one after another; with `streaming` the last Text segment is first closed
// as a partial text is.
tui_text::MarkdownOutput render_segments(const std::vector<ResponseSegment>& segments, const tui_theme::Theme& theme,
                                         std::uint16_t width, bool math, bool streaming);

}  // namespace ow::cli::tui
