// Small cards of things reported beside the conversation: a prompt-cache refresh, warming
// paused, and a card a plugin emitted. Each has a one-line head without an expansion indicator
// and a body behind the detail bar of tool cards, always shown whole. Each re-reads its entry
// by index; an entry of another kind gives an empty body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/tui/surface/card.hpp"

namespace ow::cli::tui {

// A card that reads one entry and paints its wrapped body.
class EntryBodyCard : public Card {
 public:
  EntryBodyCard(CardKey key, std::uint64_t entry_index) noexcept : Card(key), entry_index_(entry_index) {}
  void render_body(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  std::uint64_t entry_index() const noexcept { return entry_index_; }

 protected:
  const ConversationEntry* entry_of(const CardRenderContext& context) const;

 private:
  std::uint64_t entry_index_;
};

class CacheWarmResultCard final : public EntryBodyCard {
 public:
  using EntryBodyCard::EntryBodyCard;
  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;
};

class CacheWarmPausedCard final : public EntryBodyCard {
 public:
  using EntryBodyCard::EntryBodyCard;
  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;
};

class PluginCardCard final : public EntryBodyCard {
 public:
  using EntryBodyCard::EntryBodyCard;
  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;
};

// The refresh's copy, or nothing when the entry is of another kind.
std::optional<entry::CacheWarmResult> cache_warm_card_entry(const CacheWarmResultCard& card, const ConversationView& view);
// The sentences of a refresh and of a pause, before wrapping.
std::string cache_warm_sentence(const entry::CacheWarmResult& result);
std::string cache_warm_paused_sentence(const entry::CacheWarmPaused& paused);

// The plugin card's entry; `durable` holds 2 when the entry is of another kind.
struct PluginCardEntry {
  std::string_view plugin;
  std::string_view markdown;
  std::string_view id;
  std::uint8_t durable = 2;
};
PluginCardEntry plugin_card_entry(const PluginCardCard& card, const ConversationView& view);

}  // namespace ow::cli::tui
