// The recalled and persisted prompts. The application state only appends accepted prompts;
// loading, recall and the history files grow here with the prompt history.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ow::cli::tui {

enum class PromptHistoryKind : std::uint8_t { prompt, command, slash };

struct PromptHistoryEntry {
  PromptHistoryKind kind = PromptHistoryKind::prompt;
  std::string text;
  friend bool operator==(const PromptHistoryEntry&, const PromptHistoryEntry&) = default;
};

class PromptHistory {
 public:
  // True when the entry was added (an empty text is not).
  bool append(PromptHistoryKind kind, std::string text);
  const std::vector<PromptHistoryEntry>& entries() const noexcept { return entries_; }
  friend bool operator==(const PromptHistory&, const PromptHistory&) = default;

 private:
  std::vector<PromptHistoryEntry> entries_;
};

}  // namespace ow::cli::tui
