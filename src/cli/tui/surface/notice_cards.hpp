// The small cards for things that happen beside the dialogue with the model: the context was
// cleared, feedback was submitted, a provider could not be reached, a symlinked configuration
// file or a skill was skipped, model groups conflict with legacy defaults, and which instruction
// files were found. Each re-reads its entry by index on every call; a missing entry, or one of
// another kind, draws no head and has an empty body.
#pragma once

#include <cstdint>
#include <string_view>

#include "cli/tui/surface/card.hpp"

namespace ow::cli::tui {

// The body text behind the "┃ " bar, wrapped at W − 2 columns (at least 1) with line breaks kept.
tui_text::CachedBody barred_body(std::string_view text, std::uint16_t width, const tui_theme::Theme& theme,
                                 tui_theme::ThemeToken bar);

// The shared shape of the seven: one head line and a body built by `wrap`.
class NoticeCard : public Card {
 public:
  NoticeCard(CardKey key, std::uint64_t entry_index) noexcept : Card(key), entry_index_(entry_index) {}

  void render_body(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;

 protected:
  const ConversationEntry* entry_of(const CardRenderContext& context) const;
  std::uint64_t entry_index() const noexcept { return entry_index_; }

 private:
  std::uint64_t entry_index_;
};

class ContextClearCard final : public NoticeCard {
 public:
  using NoticeCard::NoticeCard;
  CardLifecycle lifecycle(const CardRenderContext& context) const override;
  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  void render_body(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  std::uint16_t body_height(std::uint16_t width, std::uint8_t wrap_flag, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;
};

class FeedbackSentCard final : public NoticeCard {
 public:
  using NoticeCard::NoticeCard;
  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;
};

class ProviderNoticeCard final : public NoticeCard {
 public:
  using NoticeCard::NoticeCard;
  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;
};

class SymlinkWarningCard final : public NoticeCard {
 public:
  using NoticeCard::NoticeCard;
  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;
};

class SkillLoadWarningCard final : public NoticeCard {
 public:
  using NoticeCard::NoticeCard;
  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;
};

class ConfigPrecedenceWarningCard final : public NoticeCard {
 public:
  using NoticeCard::NoticeCard;
  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;
};

class AgentInstructionsCard final : public NoticeCard {
 public:
  using NoticeCard::NoticeCard;
  CardLifecycle lifecycle(const CardRenderContext& context) const override;
  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;
};

}  // namespace ow::cli::tui
