// What a compaction brings back of the context the summary replaces: the files the kept tail
// read, the index of skills activated earlier and the sub-agent results recorded but not yet
// delivered. Pure apart from the existence checks of `literal_read_paths`; nothing here fails.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/event/event_types.hpp"
#include "core/message/message.hpp"
#include "daemon/system_reminders/builders.hpp"

namespace ow::daemon::compaction {

// The resolved paths of every `file_read` and `file_read_hashline` call with a string "path"
// whose file still exists, against the project directory and the session's base directory.
std::set<std::filesystem::path> literal_read_paths(std::span<const core::Message> messages,
                                                   const std::filesystem::path& project_dir,
                                                   const std::filesystem::path& base_dir);

// The "Skill reinjection index" reminder: the names sorted and deduplicated, the skill tool
// named with the prefix.
core::Message skill_reinjection_index_message(std::vector<std::string> names, rl::Timestamp emitted_at,
                                              const std::optional<std::string>& tool_name_prefix);

// The "compaction-continuation" reminder: always for an agent-requested compaction (with its
// note after a blank line), for a threshold one when the configuration enables it, else none.
std::optional<core::Message> compaction_continuation_message(const core::CompactionId& compaction_id,
                                                             core::CompactionReason reason,
                                                             const std::optional<std::string>& continuation_note,
                                                             const config::Config& config);

// The `subagent_complete` entries of the current context window that no later notification
// of the window delivered, in history order.
std::vector<system_reminders::CompletedSubagent> select_undelivered_subagent_completions(
    std::span<const core::Message> history);

}  // namespace ow::daemon::compaction
