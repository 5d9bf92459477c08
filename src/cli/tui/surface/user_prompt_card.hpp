// A prompt the developer sent: a headless card whose body is the prompt as markdown, or, when
// it holds reference tags, the text with each reference as a token coloured by whether it was
// resolved; image attachments the text does not name are listed on a last line.
#pragma once

#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "cli/tui/surface/card.hpp"
#include "tui_text/markdown/output.hpp"

namespace ow::cli::tui {

class UserPromptCard final : public Card {
 public:
  UserPromptCard(CardKey key, std::uint64_t entry_index) noexcept : Card(key), entry_index_(entry_index) {}

  CardLifecycle lifecycle(const CardRenderContext&) const override { return CardLifecycle::Succeeded; }
  void render_body(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  std::uint16_t head_height() const override { return 0; }
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;

  std::uint64_t entry_index() const noexcept { return entry_index_; }

 private:
  std::uint64_t entry_index_;
};

std::optional<std::string_view> user_prompt_card_text(const UserPromptCard& card, const ConversationView& view);
// The references a reload from history found for the prompt, drawn as one muted line under it:
// "skill review · file notes.txt · subagent scout".
std::span<const entry::PromptReference> user_prompt_references(const UserPromptCard& card, const ConversationView& view);
std::string prompt_reference_line_text(std::span<const entry::PromptReference> references);
std::span<const PromptAttachment> user_prompt_attachments(const UserPromptCard& card, const ConversationView& view);
void attachment_chip_line(tui_text::MarkdownOutput& output, std::string_view text,
                          std::span<const PromptAttachment> attachments, const tui_theme::Theme& theme);
std::vector<::ow::tui::Line> projected_prompt_lines(std::string_view text, std::span<const PromptAttachment> attachments,
                                                    const tui_theme::Theme& theme, bool math);

}  // namespace ow::cli::tui
