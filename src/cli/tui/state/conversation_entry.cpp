#include "cli/tui/state/conversation_entry.hpp"

#include <array>
#include <fmt/format.h>

namespace ow::cli::tui {

bool is_mcp_note_kind(NoteKind kind) noexcept {
  return kind == NoteKind::mcp_connected || kind == NoteKind::mcp_disconnected || kind == NoteKind::mcp_reconnecting ||
         kind == NoteKind::mcp_disabled;
}

ConversationEntry::ConversationEntry(const ConversationEntry&) = default;
ConversationEntry::ConversationEntry(ConversationEntry&&) noexcept = default;
ConversationEntry& ConversationEntry::operator=(const ConversationEntry& other) {
  if (this != &other) *this = ConversationEntry(other);
  return *this;
}
ConversationEntry& ConversationEntry::operator=(ConversationEntry&&) noexcept = default;
ConversationEntry::~ConversationEntry() = default;
bool operator==(const ConversationEntry& a, const ConversationEntry& b) { return a.v == b.v; }

bool is_file_edit_tool(std::string_view name) noexcept {
  return name == "file_write" || name == "file_edit" || name == "file_edit_search_replace" ||
         name == "file_edit_hashline" || name == "patch_edit";
}

std::string_view entry_kind_name(EntryKind kind) noexcept {
  static constexpr std::array<std::string_view, 27> kNames = {
      "UserPrompt", "AssistantMessage", "AssistantError", "ToolCall", "ToolResult", "SystemEvent", "ContextClear",
      "AgentInstructions", "CompactionMarker", "SystemReminder", "PermissionClassification", "SilentSystemEvent",
      "SubagentSpawn", "SubagentCompletion", "SubagentFailover", "PluginCard", "GoalStatus", "SymlinkWarning",
      "SkillLoadWarning", "ConfigPrecedenceWarning", "ProviderNotice", "FeedbackSent", "FeedbackDelivery",
      "CacheWarmResult", "CacheWarmPaused", "LocalCommand", "SessionExported"};
  const auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : "?";
}

namespace {

// Long texts are cut so that a dump of a large state stays readable; equality of entries is
// checked by value, not through this text. Not `quoted`: for a std::string, std::quoted (found
// by argument lookup wherever <iomanip> is included) is the better match.
std::string debug_quoted(std::string_view text) {
  constexpr std::size_t kMax = 80;
  if (text.size() <= kMax) return fmt::format("{:?}", text);
  return fmt::format("{:?}...({} bytes)", text.substr(0, kMax), text.size());
}

}  // namespace

std::string debug_string(const ConversationEntry& e) {
  std::string detail = std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, entry::UserPrompt>) {
          return debug_quoted(x.text);
        } else if constexpr (std::is_same_v<T, entry::AssistantMessage>) {
          return fmt::format("{} block(s)", x.blocks.size());
        } else if constexpr (std::is_same_v<T, entry::ToolCall>) {
          return fmt::format("{} {} {}", x.call_id, x.tool_name, debug_quoted(x.input.value_or("")));
        } else if constexpr (std::is_same_v<T, entry::ToolResult>) {
          return fmt::format("{} {} error={}", x.call_id, debug_quoted(x.output), x.is_error);
        } else if constexpr (std::is_same_v<T, entry::SystemEvent>) {
          return fmt::format("note={} {}", static_cast<int>(x.event_type), debug_quoted(x.text));
        } else if constexpr (std::is_same_v<T, entry::AgentInstructions>) {
          return fmt::format("{} path(s) prompt={}", x.paths.size(), x.prompt_id ? x.prompt_id->to_string() : "-");
        } else if constexpr (std::is_same_v<T, entry::PluginCard>) {
          return fmt::format("{} durable={} {}", x.plugin, x.durable, debug_quoted(x.markdown));
        } else if constexpr (std::is_same_v<T, entry::ProviderNotice>) {
          return fmt::format("{} {} {}", x.provider, x.code, debug_quoted(x.message));
        } else if constexpr (std::is_same_v<T, entry::SymlinkWarning> || std::is_same_v<T, entry::SkillLoadWarning>) {
          return fmt::format("{} {}", x.path, debug_quoted(x.description));
        } else if constexpr (std::is_same_v<T, entry::ConfigPrecedenceWarning>) {
          return fmt::format("{} {}", x.path, debug_quoted(x.message));
        } else if constexpr (std::is_same_v<T, entry::SubagentSpawn> || std::is_same_v<T, entry::SubagentCompletion>) {
          return fmt::format("{} at {}", x.handle, x.emitted_at);
        } else if constexpr (requires { x.text; }) {
          if constexpr (std::is_same_v<std::decay_t<decltype(x.text)>, std::string>) {
            return debug_quoted(x.text);
          } else {
            return debug_quoted(x.text.value_or(""));
          }
        } else {
          return "";
        }
      },
      e.v);
  return fmt::format("{}({})", entry_kind_name(e.kind()), detail);
}

namespace entry {

CompactionReattachment compaction_reattachment(const core::ReattachmentState& state) {
  CompactionReattachment out;
  out.todos = state.todos;
  for (const core::IncludedFileEntry& f : state.included_files) out.files.push_back({f.path.string(), f.full_size_bytes});
  for (const core::IncludedImageEntry& i : state.included_images)
    out.images.push_back({i.path.string(), i.media_type, i.full_size_bytes});
  for (const auto& p : state.referenced_paths) out.referenced_paths.push_back(p.string());
  for (const core::AgentsMdEntry& a : state.agents_md) out.agents_md.push_back({a.path.string(), a.content.size()});
  for (const auto& p : state.agents_md_paths) out.other_agents_md.push_back(p.string());
  return out;
}

std::uint8_t compaction_state_byte(const CompactionMarker& marker) noexcept {
  if (marker.running || marker.state == "running" || marker.state == "retrying") return 0;
  if (marker.state == "cancelled") return 3;
  if (marker.state == "failed") return 4;
  return marker.started_at && marker.ended_at ? 1 : 2;
}

}  // namespace entry

}  // namespace ow::cli::tui
