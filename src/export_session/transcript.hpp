// The cards of an export page: which recorded messages are shown and how, tool calls paired
// with their results (which may come much later), and the active plan file for plan hand-offs.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/message/message.hpp"
#include "export_session/tool_view.hpp"

namespace ow::export_session {

struct TranscriptEntry {
  std::string heading;       // plain text, escaped when written
  std::string body;          // HTML, already safe
  std::string time;          // RFC 3339, UTC, "+00:00"
  std::string_view kind;     // "user", "assistant", "marker" or "tool"
  bool open = true;          // whether a tool card starts expanded
  bool error = false;        // the tool error badge
  std::string tool_name;     // the call's tool, for tool cards
};

// Never fails.
std::vector<TranscriptEntry> build_transcript_entries(std::span<const core::Message> messages, const SessionDirs& dirs);

void write_entry_card(std::string& page, const TranscriptEntry& entry);

// "Set { key: \"k\", value: Boolean(true) }" and the like.
std::string model_option_action_text(const core::ModelOptionMutation& action);

}  // namespace ow::export_session
