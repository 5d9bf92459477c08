// The repository-status reminder: a snapshot rendered as the text the model is shown.
#include "base/utf8.hpp"
#include "core/message/system_reminder.hpp"
#include "daemon/source_control/repository_status.hpp"

namespace ow::daemon::source_control {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClosingParagraph =
    "This is a snapshot. Do not run source-control status or diff commands solely to rediscover this information. "
    "Run source-control commands when the user's request asks for them, when you need file-level details not shown "
    "here, or when the repository may have changed since this snapshot.";

struct Phrase {
  std::string_view tag;
  std::string_view phrase;
};

constexpr Phrase kReasonPhrases[] = {
    {"session_start", "at session start"},
    {"session_resumed", "after resume"},
    {"resumed_from_different_directory", "resumed from a different directory"},
    {"post_compaction", "after compaction"},
    {"post_context_cleared", "after context clear"},
    {"hook_additional_context", "from user reference"},
    {"skill_reference", "from user reference"},
    {"file_reference", "from user reference"},
    {"subagent_reference", "from user reference"},
    {"forced_tool_call", "forced tool call"},
    {"context_pressure", "context pressure"},
    {"task_tracking_nudge", "task tracking nudge"},
    {"conversation_update_nudge", "conversation update nudge"},
    {"todo_status_nudge", "todo status nudge"},
    {"plan_mode_reinforcement", "plan mode reinforcement"},
    {"plan_review_required", "plan review required"},
    {"plan_verification", "plan verification"},
    {"cwd_changed", "after the working directory changed"},
    {"working_directory_deleted", "working directory deleted"},
    {"mcp_server_disabled", "MCP server disabled"},
    {"mcp_server_enabled", "MCP server enabled"},
    {"mcp_server_catalog_shrank", "MCP server tool list shrank"},
    {"unresolved_facet_tool", "unresolved facet tool"},
};

std::string_view kind_name(SourceControlKind kind) {
  switch (kind) {
    case SourceControlKind::git: return "git";
    case SourceControlKind::jj: return "jj";
    case SourceControlKind::sapling: return "sapling";
  }
  return "git";
}

std::string_view working_tree_name(WorkingTreeState state) {
  switch (state) {
    case WorkingTreeState::Clean: return "clean";
    case WorkingTreeState::Dirty: return "dirty";
    case WorkingTreeState::Unavailable: return "unavailable";
  }
  return "unavailable";
}

// The path's components, so that "/repo/" and "/repo/./" compare equal to "/repo".
std::vector<std::string> components_of(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& component : path) {
    std::string part = component.string();
    if (part.empty() || (part == "." && !parts.empty())) continue;
    parts.push_back(std::move(part));
  }
  return parts;
}

// The root relative to the working directory when it lies inside it, "." when they are one, else
// the root as it is.
std::string shown_root(const fs::path& root, const fs::path& working_directory) {
  const std::vector<std::string> root_parts = components_of(root);
  const std::vector<std::string> dir_parts = components_of(working_directory);
  if (dir_parts.size() <= root_parts.size() && std::equal(dir_parts.begin(), dir_parts.end(), root_parts.begin())) {
    if (dir_parts.size() == root_parts.size()) return ".";
    std::string relative;
    for (std::size_t i = dir_parts.size(); i < root_parts.size(); ++i) {
      if (!relative.empty()) relative += '/';
      relative += base::utf8_lossy(root_parts[i]);
    }
    return relative;
  }
  return base::utf8_lossy(root.string());
}

std::string head_line(const RepositoryStatusSnapshot& snapshot) {
  const std::string head = snapshot.head.value_or("unknown");
  switch (snapshot.kind) {
    case SourceControlKind::git: {
      std::string line = "Current branch: ";
      if (snapshot.head) {
        line += *snapshot.head;
      } else if (snapshot.head_kind == HeadKind::Detached) {
        line += "detached HEAD";
      } else if (snapshot.head_kind == HeadKind::Unborn) {
        line += "unborn branch";
      } else {
        line += "unknown";
      }
      if (snapshot.default_base) line += "\nDefault branch: " + *snapshot.default_base;
      return line;
    }
    case SourceControlKind::jj:
      return "Working-copy change: " + head;
    case SourceControlKind::sapling: {
      std::string line = snapshot.head_kind == HeadKind::ActiveBookmark ? "Active bookmark: " : "Current commit: ";
      line += head;
      if (snapshot.default_base) line += "\nDefault bookmark: " + *snapshot.default_base;
      return line;
    }
  }
  return head;
}

}  // namespace

std::string_view reason_phrase(const core::SystemReminderReason& reason) {
  if (!reason.is_known()) return "unknown";
  const std::string_view tag = reason.tag();
  for (const Phrase& entry : kReasonPhrases) {
    if (entry.tag == tag) return entry.phrase;
  }
  return "unknown";
}

std::string render_repository_status_reminder(const RepositoryStatusSnapshot& snapshot,
                                              const core::SystemReminderReason& reason,
                                              const std::filesystem::path& working_directory) {
  std::string text = "Reminder: repository-status (Repository status)\n\n";
  text += "Repository status captured " + std::string(reason_phrase(reason)) + ".\n\n";
  text += "Source control: " + std::string(kind_name(snapshot.kind)) + "\n";
  text += "Repository root: " + shown_root(snapshot.root, working_directory) + "\n";
  text += head_line(snapshot) + "\n";
  text += "Working tree: " + std::string(working_tree_name(snapshot.working_tree)) + "\n";
  if (!snapshot.changed_files.empty()) {
    text += "\nChanged files:\n";
    for (const ChangedFile& file : snapshot.changed_files) text += "- " + file.status + " " + file.path + "\n";
    if (snapshot.omitted_count != 0)
      text += "- ... " + std::to_string(snapshot.omitted_count) + " more changed files omitted\n";
  }
  text += "\n";
  text += kClosingParagraph;
  return text;
}

}  // namespace ow::daemon::source_control
