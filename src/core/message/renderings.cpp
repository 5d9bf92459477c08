#include "core/message/renderings.hpp"

#include "core/message/legacy_tail.hpp"
#include "core/message/text_util.hpp"
#include "core/message/xml.hpp"

namespace ow::core {

std::string render_local_command_for_provider(std::string_view command, std::string_view stdout_text,
                                              std::string_view stderr_text, std::optional<std::int32_t> exit_code,
                                              bool shared_with_agent) {
  if (!shared_with_agent) return {};
  std::string status = !exit_code ? "killed by signal" : *exit_code == 0 ? "0 (success)" : std::to_string(*exit_code);
  std::string out = "<local-command>\nCommand: ";
  out += command;
  out += "\nExit status: ";
  out += status;
  if (!stdout_text.empty()) {
    out += "\n\n--- stdout ---\n";
    out += stdout_text;
  }
  if (!stderr_text.empty()) {
    out += "\n\n--- stderr ---\n";
    out += stderr_text;
  }
  out += "\n</local-command>";
  return out;
}

std::string format_lsp_server_missing_message(std::string_view server_id, std::string_view command,
                                              const std::vector<std::string>& aliases, std::string_view file_type) {
  std::string out = "LSP `";
  out += server_id;
  out += "` not found for working with `";
  out += file_type;
  out += "` files";
  if (!aliases.empty()) {
    out += " (expected command `";
    out += command;
    out += "`; aliases ";
    for (std::size_t i = 0; i < aliases.size(); ++i) {
      if (i) out += ", ";
      out += aliases[i];
    }
    out += ")";
  }
  out += ".";
  return out;
}

std::string wrap_system_reminder(const SystemReminder& reminder) {
  return "<system-reminder>" + escape_text(reminder.body) + "</system-reminder>";
}

std::string display_path(const std::filesystem::path& p) { return escape_text(utf8_lossy(p.native())); }

std::string render_reattachment_body(const ReattachmentState& state, std::string_view todo_list_tool,
                                     std::string_view reattached_images) {
  std::string body = "## Todos\n";
  FilteredTodos todos = filter_todos_for_reattachment(state.todos);
  for (const TodoSnapshot& t : todos.shown) {
    body += "- [";
    body += escape_text(debug_name(t.status));
    body += "] " + escape_text(t.title) + ": " + escape_text(t.description) + " (id=" + std::to_string(t.id) + ")\n";
  }
  if (todos.omitted != 0) {
    body += "- " + std::to_string(todos.omitted) + " completed task(s) omitted. Use the ";
    body += todo_list_tool;
    body += " tool to retrieve done items.\n";
  }

  body += "\n## Included Files\n";
  for (const auto& f : state.included_files) body += "### " + display_path(f.path) + "\n" + escape_text(f.content) + "\n";

  body += "\n## Referenced Paths\n";
  for (const auto& p : state.referenced_paths) body += display_path(p) + "\n";

  if (!state.included_images.empty()) {
    body += "\n## Included Images\n";
    for (const auto& img : state.included_images)
      body += "- " + display_path(img.path) + " (" + escape_text(img.media_type) + ", " +
              std::to_string(img.full_size_bytes) + " bytes) [image bytes preserved in reattachment]\n";
  }
  body += reattached_images;
  if (!state.agents_md.empty()) {
    body += "\n## AGENTS.md Files\n";
    for (const auto& a : state.agents_md) body += "### " + display_path(a.path) + "\n" + escape_text(a.content) + "\n";
  }
  if (!state.agents_md_paths.empty()) {
    body += "\n## Other AGENTS.md Files\nRead one with the file tools if you need its rules again.\n";
    for (const auto& p : state.agents_md_paths) body += display_path(p) + "\n";
  }
  return body;
}

std::string render_reattachment_context(std::string_view summary, const ReattachmentState& state,
                                        const std::optional<std::string>& continuation_prompt) {
  if (continuation_prompt && !is_blank(*continuation_prompt)) return *continuation_prompt;
  return "<compaction-summary>" + escape_text(summary) + "</compaction-summary>\n\n<compaction-reattachment>" +
         render_reattachment_body(state, "todo_list", {}) + "</compaction-reattachment>";
}

NormalizedLog normalize_legacy_fencepost_tails(std::vector<Message> log) {
  NormalizedLog out;
  out.messages.reserve(log.size());
  for (auto& m : log) {
    auto* fence = std::get_if<Message::CompactionFencepost>(&m.value);
    if (!fence) {
      out.messages.push_back(std::move(m));
      continue;
    }
    std::vector<Message> tail = std::move(fence->reattachment.tail_messages);
    fence->reattachment.tail_messages.clear();
    const bool inject = !fence->continuation_prompt || is_blank(*fence->continuation_prompt);
    out.messages.push_back(std::move(m));
    if (tail.empty()) continue;
    out.changed = true;
    if (inject)
      for (auto& t : tail) out.messages.push_back(std::move(t));
  }
  return out;
}

}  // namespace ow::core
