// One tool call of the agent: a head with the call's state and the tool with its key argument,
// and a body with the result behind a thin bar, a single summary line while collapsed and the
// whole result (clipped to fixed limits) when expanded. The result and status operations here
// are shared with the tool group card.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/surface/card.hpp"
#include "core/tool/tool_result.hpp"
#include "tui_text/markdown/output.hpp"

namespace ow::cli::tui {

// 0 none, 1 waiting, 2 ok, 3 error, 4 cancelled, 5 the index holds no tool call.
enum class ToolCallStatus : std::uint8_t { None = 0, Waiting = 1, Ok = 2, Error = 3, Cancelled = 4, NotToolCall = 5 };

inline constexpr std::size_t kToolDisplayChars = 16'384;
inline constexpr std::size_t kToolDisplayLines = 300;
inline constexpr std::size_t kToolDisplayBlocks = 25;
inline constexpr std::size_t kToolSummaryChars = 120;
inline constexpr std::string_view kToolOutputClipped = "[tool output clipped for display]";
inline constexpr std::string_view kWaitingForResult = "Waiting for result";

// A tool call and the first result after it with the same call id. Points into the entries.
struct ToolCallLookup {
  std::string_view tool_name;
  std::string_view call_id;
  const std::optional<std::string>* input = nullptr;  // the call's JSON text
  // The live display (or content that is not plain text), and the result's plain text: from a
  // text display, else the result's own text. Neither: the result has no content.
  const core::ToolLiveDisplayContent* display = nullptr;
  std::optional<std::string_view> text;
  std::optional<std::string> write_target;

  bool has_content() const noexcept { return display || text; }
  ToolCallStatus status = ToolCallStatus::NotToolCall;
};

ToolCallLookup tool_call_result_entry(std::span<const ConversationEntry> entries, std::uint64_t index);

std::string_view tool_status_label(ToolCallStatus status) noexcept;
tui_theme::ThemeToken tool_status_token(ToolCallStatus status) noexcept;
tui_theme::ThemeToken tool_status_body_token(ToolCallStatus status) noexcept;

// The command of a shell call when it is not blank.
std::optional<std::string> tool_call_headline_arg(const ToolCallLookup& lookup);
std::optional<std::string> subagent_prompt_arg(std::string_view tool_name, const std::optional<std::string>& input);

// White space collapsed, sanitized, at most 120 characters and "…".
std::string one_line_summary(std::string_view text);
struct ClippedText {
  std::string_view text;
  bool clipped = false;
};
ClippedText clip_display_text(std::string_view text) noexcept;

// The line lists before wrapping.
std::vector<::ow::tui::Line> plain_text_lines(std::string_view text, const ::ow::tui::Style& style);
std::vector<::ow::tui::Line> content_block_lines(std::span<const core::ContentBlock> blocks, const ::ow::tui::Style& style);
std::vector<::ow::tui::Line> shell_command_lines(std::string_view command, const tui_theme::Theme& theme);
std::vector<::ow::tui::Line> tool_result_lines(const ToolCallLookup& lookup, const tui_theme::Theme& theme);
std::vector<::ow::tui::Line> diff_preview_lines(const core::DiffPreviewContent& diff, const tui_theme::Theme& theme);

void append_inline_markdown(::ow::tui::Line& line, std::string_view text, const tui_theme::Theme& theme, bool math);
::ow::tui::Line status_headline(std::string_view label, const ::ow::tui::Style& label_style, std::string_view text,
                                const tui_theme::Theme& theme, bool math);

// Wrapped at width - 2 (at least 1), every row behind "┃ " in the bar style.
tui_text::CachedBody wrap_card_text(const ::ow::tui::Text& text, std::uint16_t width, const ::ow::tui::Style& bar);
tui_text::CachedBody wrap_markdown_with_detail_bar(tui_text::MarkdownOutput output, std::uint16_t width,
                                                   const ::ow::tui::Style& bar);

// The file a file-writing call wrote, for a slot anchored at its call.
std::optional<std::string> tool_call_write_target(const CardSlot& slot, std::span<const ConversationEntry> entries);

class ToolCallCard final : public Card {
 public:
  ToolCallCard(CardKey key, std::uint64_t entry_index) noexcept : Card(key), entry_index_(entry_index) {}

  CardLifecycle lifecycle(const CardRenderContext& context) const override;
  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  void render_body(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;

  ::ow::tui::Line head_line(const CardRenderContext& context) const;

 private:
  std::uint64_t entry_index_;
};

}  // namespace ow::cli::tui
