// The rewind picker's and the rewind confirmation's state, kept by the interface state while
// their windows are open. The popups build and draw them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/timestamp.hpp"
#include "core/ids/uuid_ids.hpp"

namespace ow::cli::tui {

// What a rewind to a point removes: up to three previews and the row counts.
struct RewindSummary {
  std::vector<std::string> previews;
  std::uint64_t assistant = 0, tool = 0, compaction = 0;
  friend bool operator==(const RewindSummary&, const RewindSummary&) = default;
};

// What a rewind request names: a prompt, or a message index of the daemon's history.
using RewindTarget = std::variant<core::PromptId, std::uint64_t>;

struct RewindPickerEntry {
  bool reask = false;
  std::uint64_t anchor = 0;  // 0 for a prompt
  std::string label;
  RewindSummary summary;
  std::optional<std::string> detail;
  RewindTarget target;
  std::size_t conversation_index = 0;
  std::optional<base::Timestamp> time;
  friend bool operator==(const RewindPickerEntry&, const RewindPickerEntry&) = default;
};

struct RewindPickerState {
  std::vector<RewindPickerEntry> entries;  // never empty
  std::size_t selected = 0;
  std::size_t scroll = 0;
  friend bool operator==(const RewindPickerState&, const RewindPickerState&) = default;
};

struct RewindConfirmationState {
  RewindSummary summary;
  std::optional<std::string> anchor_detail;
  std::optional<std::string> reask_question;  // the question call to ask again
  RewindTarget target;
  std::size_t target_index = 0;
  std::string target_label;  // what the target shows: a prompt as it was typed, a question's text
  std::uint64_t choice = 1;  // 0 rewind, 1 cancel
  friend bool operator==(const RewindConfirmationState&, const RewindConfirmationState&) = default;
};


}  // namespace ow::cli::tui
