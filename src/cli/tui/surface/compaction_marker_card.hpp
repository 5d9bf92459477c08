// Where the conversation was compacted: a one-line digest (state, how many cards were
// summarised, how long it took, what was carried over) and, expanded, a markdown report of the
// summary and of the material re-attached to the new context.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/tui/surface/card.hpp"

namespace ow::cli::tui {

// The cards a compaction summarised: the counted entries after the previous finished compaction
// (or from the start) up to this one; 0 when the entry is not a compaction marker.
std::uint64_t summarized_card_count(const ConversationView& view, std::uint64_t entry_index);

// The digest text fitted into `head_width` (the glyph and indicator excluded), at `now`.
std::string compaction_digest(const ConversationView& view, std::uint64_t entry_index, std::uint16_t head_width,
                              std::chrono::steady_clock::time_point now);

// The report's markdown source, for an expanded card without a continuation prompt.
std::string compaction_report_markdown(const entry::CompactionMarker& marker);

// Markdown escaping and code spans as the report writes them.
std::string escape_markdown(std::string_view text);
std::string markdown_code_span(std::string_view text);
// 12345 as "12,345".
std::string group_digits(std::uint64_t n);

class CompactionMarkerCard final : public Card {
 public:
  CompactionMarkerCard(CardKey key, std::uint64_t entry_index) noexcept : Card(key), entry_index_(entry_index) {}

  CardLifecycle lifecycle(const CardRenderContext& context) const override;
  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  void render_body(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;

 private:
  std::uint64_t entry_index_;
};

}  // namespace ow::cli::tui
