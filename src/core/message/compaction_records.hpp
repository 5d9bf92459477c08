// What a summary compaction carries forward in its fencepost: the typed projection of the
// continuation prompt, and the re-attached working state (todos, files, images, paths,
// instruction files), with the choice of todos shown after a compaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "core/message/system_reminder.hpp"
#include "core/state/todo_status.hpp"

namespace ow::core {

struct Message;

struct EarlierUserEntry {
  std::uint32_t source_epoch = 0;
  std::uint32_t source_ordinal = 0;
  std::string text;   // at most 1,000 Unicode characters (kept by the builder)
  friend bool operator==(const EarlierUserEntry&, const EarlierUserEntry&) = default;
};
OW_RL_DECLARE(EarlierUserEntry);

enum class ProjectedToolStatus { ok, failed, incomplete };
OW_RL_DECLARE(ProjectedToolStatus);

struct ProjectedItem {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ToolCall {
    std::string name;
    std::string target;
    ProjectedToolStatus status = ProjectedToolStatus::ok;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  struct HarnessNote {
    std::string label;
    std::string text;
    friend bool operator==(const HarnessNote&, const HarnessNote&) = default;
  };
  std::variant<Text, ToolCall, HarnessNote> value;
  friend bool operator==(const ProjectedItem&, const ProjectedItem&) = default;
};
OW_RL_DECLARE(ProjectedItem);

struct ProjectedTurn {
  std::uint32_t source_epoch = 0;
  std::uint32_t source_ordinal = 0;
  std::string user_text;
  std::vector<ProjectedItem> items;
  friend bool operator==(const ProjectedTurn&, const ProjectedTurn&) = default;
};
OW_RL_DECLARE(ProjectedTurn);

// Every member defaults, so `{}` reads as version 0: "no prior projection".
struct CompactionProjection {
  std::uint32_t version = 0;
  std::uint32_t compaction_epoch = 0;
  std::vector<EarlierUserEntry> earlier_user_entries;
  std::vector<ProjectedTurn> recent_turns;
  std::vector<Message> literal_messages;   // complete log entries
  std::uint64_t literal_message_count = 0;
  std::string literal_cutoff_marker;       // empty: no marker; never written as null
  friend bool operator==(const CompactionProjection&, const CompactionProjection&);
};
OW_RL_DECLARE(CompactionProjection);

struct TodoSnapshot {
  std::uint64_t id = 0;
  std::string title;
  std::string description;
  TodoStatus status = TodoStatus::pending;
  std::vector<std::uint64_t> dependencies;
  rl::Timestamp emitted_at;   // the epoch when missing
  friend bool operator==(const TodoSnapshot&, const TodoSnapshot&) = default;
};
OW_RL_DECLARE(TodoSnapshot);

struct IncludedFileEntry {
  std::filesystem::path path;
  std::string content;   // at most 65,536 bytes plus a truncation notice (kept by the builder)
  std::uint64_t full_size_bytes = 0;
  friend bool operator==(const IncludedFileEntry&, const IncludedFileEntry&) = default;
};
OW_RL_DECLARE(IncludedFileEntry);

struct IncludedImageEntry {
  std::filesystem::path path;
  std::string media_type;
  rl::Bytes data;
  std::uint64_t full_size_bytes = 0;
  friend bool operator==(const IncludedImageEntry&, const IncludedImageEntry&) = default;
};
OW_RL_DECLARE(IncludedImageEntry);

struct ReattachmentState {
  std::vector<TodoSnapshot> todos;
  std::vector<IncludedFileEntry> included_files;
  std::vector<IncludedImageEntry> included_images;
  std::vector<std::filesystem::path> referenced_paths;
  std::vector<AgentsMdEntry> agents_md;
  std::vector<std::filesystem::path> agents_md_paths;
  std::vector<Message> tail_messages;   // only in fenceposts of the earlier format
  friend bool operator==(const ReattachmentState&, const ReattachmentState&);
};
OW_RL_DECLARE(ReattachmentState);

// The todos to show after a compaction: every todo that is not done, and the 10 most
// recently emitted done ones (stable on equal times), in list order; plus how many done
// todos were left out.
struct FilteredTodos {
  std::vector<std::reference_wrapper<const TodoSnapshot>> shown;
  std::size_t omitted = 0;
};
FilteredTodos filter_todos_for_reattachment(const std::vector<TodoSnapshot>& todos);

}  // namespace ow::core
