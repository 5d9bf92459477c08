// The prompt history on disk: per project, one file of compact JSON records per input kind,
// loaded once at attach and rewritten whole (atomically, mode 0600) after every append.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record/decl.hpp"
#include "cli/tui/state/prompt_history.hpp"

namespace ow::cli::tui {

struct PromptHistoryError {
  enum class Kind : std::uint8_t { NotFound, PermissionDenied, InvalidInput, AlreadyExists, InvalidData, Other };
  Kind kind = Kind::Other;
  std::string message;
  const std::string& display() const noexcept { return message; }
  friend bool operator==(const PromptHistoryError&, const PromptHistoryError&) = default;
};

struct PromptHistoryRecordV2 {
  std::string text;
  PromptHistoryKind kind = PromptHistoryKind::prompt;
  bool command_shared = false;
  std::uint64_t seq = 0;
  friend bool operator==(const PromptHistoryRecordV2&, const PromptHistoryRecordV2&) = default;
};

struct PromptHistoryRecordV1 {
  std::string prompt;
  friend bool operator==(const PromptHistoryRecordV1&, const PromptHistoryRecordV1&) = default;
};

OW_RL_DECLARE(PromptHistoryKind);
OW_RL_DECLARE(PromptHistoryRecordV2);
OW_RL_DECLARE(PromptHistoryRecordV1);

struct HistoryFileTarget {
  std::filesystem::path path;
  std::size_t max_entries = 0;
  friend bool operator==(const HistoryFileTarget&, const HistoryFileTarget&) = default;
};

struct LoadedPromptHistory {
  PromptHistory history;
  std::optional<HistoryFileTarget> prompt_file;
  std::optional<HistoryFileTarget> command_file;
  std::optional<HistoryFileTarget> slash_file;
};

// An entry read from a file and whether it came from a legacy record.
using ReadHistoryEntry = std::pair<PromptHistoryEntry, bool>;

std::string prompt_history_project_key(std::string_view project_dir);
std::expected<LoadedPromptHistory, PromptHistoryError> load_for_config(
    const std::optional<std::filesystem::path>& config_dir, const std::filesystem::path& project_dir, bool persist,
    std::size_t max_entries);
std::expected<void, PromptHistoryError> append_history_record(const HistoryFileTarget& target,
                                                              const PromptHistoryEntry& entry);
std::expected<std::vector<ReadHistoryEntry>, PromptHistoryError> read_history_file(const std::filesystem::path& path);
std::expected<void, PromptHistoryError> write_history_file(const std::filesystem::path& path,
                                                           const std::vector<PromptHistoryEntry>& entries);
std::expected<void, PromptHistoryError> ensure_no_symlinks(const std::filesystem::path& path);

}  // namespace ow::cli::tui

