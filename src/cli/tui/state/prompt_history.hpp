// What the user submitted in the prompt box, each kind apart, for Up and Down recall and the
// history search. Appends and recall happen here; the files live in cli/tui/prompt_history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ow::cli::tui {

enum class PromptHistoryKind : std::uint8_t { prompt = 0, command = 1, slash = 2 };
using InputKind = PromptHistoryKind;

// The prompt's shell mode (`!`): off, a local command whose run only this interface sees, or a
// command shared with the session's conversation.
enum class CommandMode : std::uint8_t { Off = 0, Local = 1, Shared = 2 };

inline constexpr std::uint8_t kAllKinds = 3;     // navigation filter: every kind
inline constexpr std::uint8_t kNoFilter = 4;     // navigation filter: no recall
inline constexpr std::size_t kDefaultHistoryEntries = 1000;

struct PromptHistoryEntry {
  std::string text;
  std::uint64_t seq = 0;
  bool command_shared = false;
  PromptHistoryKind kind = PromptHistoryKind::prompt;
  friend bool operator==(const PromptHistoryEntry&, const PromptHistoryEntry&) = default;
};

struct NavigationStep {
  struct Entry {
    std::string text;
    PromptHistoryKind kind = PromptHistoryKind::prompt;
    bool command_shared = false;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  struct RestoredDraft {
    std::string text;
    CommandMode command_mode = CommandMode::Off;
    friend bool operator==(const RestoredDraft&, const RestoredDraft&) = default;
  };
  struct Nothing {
    friend bool operator==(const Nothing&, const Nothing&) = default;
  };
  std::variant<Nothing, Entry, RestoredDraft> step;
  friend bool operator==(const NavigationStep&, const NavigationStep&) = default;
};

class PromptHistory {
 public:
  PromptHistory() = default;
  static PromptHistory empty(std::size_t max_entries);
  // Entries sorted by seq; keeps the newest `max_entries` of each kind, no recall.
  static PromptHistory from_entries(std::vector<PromptHistoryEntry> entries, std::size_t max_entries);

  // Absent when nothing is kept (max_entries 0) or the text is blank; otherwise the new entry,
  // for the file of its kind. Ends any recall; drops the oldest entry of the kind past the cap.
  std::optional<PromptHistoryEntry> append_with_kind(PromptHistoryKind kind, std::string text, bool command_shared);
  // The accepted-prompt form the state uses: true when recorded.
  bool append(PromptHistoryKind kind, std::string text);
  void reset_navigation();
  NavigationStep navigate(bool newer, std::string_view current_text, std::uint8_t filter, CommandMode command_mode);
  std::vector<NavigationStep::Entry> candidates() const;

  const std::vector<PromptHistoryEntry>& entries() const noexcept { return entries_; }
  std::uint64_t next_seq() const noexcept { return next_seq_; }
  std::size_t max_entries() const noexcept { return max_entries_; }
  std::optional<std::size_t> navigation() const noexcept { return navigation_; }
  friend bool operator==(const PromptHistory&, const PromptHistory&) = default;

 private:
  std::vector<PromptHistoryEntry> entries_;
  std::uint64_t next_seq_ = 0;
  std::size_t max_entries_ = kDefaultHistoryEntries;
  std::optional<std::size_t> navigation_;
  std::uint8_t navigation_filter_ = kNoFilter;
  std::optional<std::string> draft_;
  std::optional<CommandMode> draft_command_mode_;
};

// Keeps the newest `max_entries` of each kind (by seq) and sorts what is left by seq.
std::vector<PromptHistoryEntry> trim_per_kind(std::vector<PromptHistoryEntry> entries, std::size_t max_entries);

}  // namespace ow::cli::tui
