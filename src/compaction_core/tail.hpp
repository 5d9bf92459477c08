// What a summary compaction carries past its summary point, read from the conversation log:
// the latest turns as short transcripts within a byte budget that grows with the model's
// context window, up to ten older prompts, and the latest entries verbatim with the cutoff
// marker that tells the summarising model where that window begins. Projections chain through
// the fencepost they continue from. Pure: no input, output or state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "compaction_core/transcript_text.hpp"
#include "core/message/message.hpp"

namespace ow::compaction_core {

inline constexpr std::uint32_t kProjectionVersion = 1;
inline constexpr std::size_t kMaxEarlierUserEntries = 10;
inline constexpr std::size_t kEarlierUserEntryMaxChars = 1000;

// One thing that happened in a turn, as the projection assembles it from the log.
struct TailItem {
  struct Text {
    std::string text;
  };
  struct ToolCall {
    std::string id;
    std::string name;
    boost::json::value input;
  };
  struct ToolResult {
    std::string tool_use_id;
    bool is_error = false;
  };
  struct HarnessNote {
    std::string label;
    std::string text;
  };
  std::variant<Text, ToolCall, ToolResult, HarnessNote> value;
};

struct TailTurn {
  std::string user_text;   // may be empty
  std::vector<TailItem> items;
  std::uint32_t source_ordinal = 0;
};

// The turn's text and notes, and one line per call with the call's status from the results
// filed under the same turn (a later result wins; none: incomplete).
core::ProjectedTurn project_turn(const TailTurn& turn, std::uint32_t source_epoch);
// "user: …", "assistant: …", "    - tool on target (ok)" and "label: …" lines, escaped, capped
// at 65,536 bytes with the turn marker.
std::string render_projected_turn(const core::ProjectedTurn& turn);
// The first string among "path", "url", "issueIdOrKey", "projectKey", "summary", "title",
// "description", "query", "command", "pattern", "name" of an object input, shaped for display
// (shape_tool_target); empty for other inputs.
std::string tool_call_target(const boost::json::value& input);

struct ContinuationProjection {
  core::CompactionProjection projection;
  // Of the fencepost the tail continues from: its projection's literal messages (empty without
  // one) and its summary (absent when the tail does not follow a fencepost).
  std::vector<core::Message> previous_literal_messages;
  std::optional<std::string> previous_summary;
};

// Whether a model provider never receives entries of this kind.
bool is_daemon_internal_provider_stripped_message(const core::Message& message);
// The recent turns' byte budget for a context window; the literal window may reach one and a
// half times it.
std::size_t tail_byte_budget(std::optional<std::uint32_t> context_window);
// The tail is everything after the last context_cleared, compaction fencepost, native boundary
// or portable transition; a fencepost (or a portable transition's fence) it follows passes on
// its summary, its turns and its literal messages.
ContinuationProjection build_continuation_projection(std::span<const core::Message> log,
                                                     std::optional<std::uint32_t> context_window);

}  // namespace ow::compaction_core
