// What one content block of an assistant message shows on the conversation surface: the text
// side (the answer) or the reasoning side (the thinking), or nothing. The assistant card and the
// live wrap both ask here, so a block reads the same while streaming and after a reload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/content/content_block.hpp"

namespace ow::cli::tui {

// The text the daemon leaves in a turn canceled before any output; shown muted, not as markdown.
// A copy of the turn runner's text (a unit test holds the two together).
inline constexpr std::string_view kCanceledBeforeOutput = "Turn canceled before it produced any visible output.";
// The label of reasoning whose content cannot be shown.
inline constexpr std::string_view kOpaqueReasoningLabel = "opaque reasoning block";

enum class AssistantSegmentKind : std::uint8_t { Text, Reasoning, CancelledNotice, OpaqueReasoning };
enum class AssistantSide : std::uint8_t { Text, Reasoning };

struct AssistantSegment {
  AssistantSegmentKind kind = AssistantSegmentKind::Text;
  std::string text;
  friend bool operator==(const AssistantSegment&, const AssistantSegment&) = default;
};

std::optional<AssistantSegment> assistant_segment(const core::ContentBlock& block, AssistantSide side);

}  // namespace ow::cli::tui
