// A run of related tool calls shown as one card: reads and searches, the calls of one MCP
// server, MCP resource calls across servers, or bookkeeping calls. The head names the group
// and counts its tools; the body lists the members, one line each while collapsed and with
// their results when expanded. The card walks its span of entries again for every operation,
// so what it shows always matches the entries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/surface/card.hpp"
#include "cli/tui/surface/tool_call_card.hpp"

namespace ow::cli::tui {

// One member: the call and its result as `tool_call_result_entry` found them.
struct ToolGroupRow {
  ToolCallLookup call;

  std::string_view tool_name() const noexcept { return call.tool_name; }
  const std::optional<std::string>& input() const noexcept;
  ToolCallStatus status() const noexcept { return call.status; }
  bool has_display() const noexcept { return call.has_content(); }
};

// Members from `start_index` through `end_index`: the walk ends at a call the category does not
// take, for the MCP categories at a call of another server, and at any entry that is neither a
// call, a result nor an assistant message of tool uses only.
std::vector<ToolGroupRow> tool_group_rows(std::span<const ConversationEntry> entries, std::uint64_t start_index,
                                          std::uint64_t end_index, std::uint8_t category);
// Any member failed: 3; else any waiting: 1; else 2.
CardLifecycle tool_group_lifecycle(std::span<const ToolGroupRow> rows) noexcept;
// "(name, other 3x)": the distinct names sorted bytewise, counts above one as "{n}x".
std::string tool_group_name_list(std::span<const ToolGroupRow> rows);

// The line range a file read showed ("(1-12)", "(10-42; truncated)", "(mapped)", ...), or none.
std::optional<std::string> file_read_range_suffix(const ToolGroupRow& row);
// "File: {path} ({N} lines)" on the first line: N.
std::optional<std::uint64_t> file_header_line_count(std::string_view text);
// "[File has {N} lines. Showing lines ... lines omitted in middle). ...]" on the first line: N.
std::optional<std::uint64_t> middle_omitted_line_count(std::string_view text);

std::vector<::ow::tui::Line> collapsed_group_lines(std::span<const ToolGroupRow> rows, const CardRenderContext& context);
std::vector<::ow::tui::Line> group_row_result_lines(const ToolGroupRow& row, const CardRenderContext& context);

class ToolGroupCard final : public Card {
 public:
  ToolGroupCard(CardKey key, std::uint64_t start_index, std::uint64_t end_index, std::uint8_t category) noexcept
      : Card(key), start_index_(start_index), end_index_(end_index), category_(category) {}

  CardLifecycle lifecycle(const CardRenderContext& context) const override;
  void render_head(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  void render_body(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, const CardRenderContext& context) const override;
  tui_text::CachedBody wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t wrap_flag,
                            const CardRenderContext& context) const override;

  ::ow::tui::Line head_line(const CardRenderContext& context) const;

 private:
  std::vector<ToolGroupRow> rows(const CardRenderContext& context) const;

  std::uint64_t start_index_;
  std::uint64_t end_index_;
  std::uint8_t category_;
};

}  // namespace ow::cli::tui
