// The exact texts providers show the model for local commands, missing language servers,
// system reminders and the re-attachment of an older compaction fencepost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/message/compaction_records.hpp"
#include "core/message/system_reminder.hpp"

namespace ow::core {

// Empty when the command was not shared with the agent.
std::string render_local_command_for_provider(std::string_view command, std::string_view stdout_text,
                                              std::string_view stderr_text, std::optional<std::int32_t> exit_code,
                                              bool shared_with_agent);

std::string format_lsp_server_missing_message(std::string_view server_id, std::string_view command,
                                              const std::vector<std::string>& aliases, std::string_view file_type);

// "<system-reminder>" + escaped body + "</system-reminder>".
std::string wrap_system_reminder(const SystemReminder& reminder);

// A path in its display form (invalid bytes as U+FFFD), XML-escaped.
std::string display_path(const std::filesystem::path& p);

// The re-attached state as the model reads it after a compaction: "## Todos", "## Included
// Files" and "## Referenced Paths" always, the other sections only with content. Done todos
// left out are pointed to `todo_list_tool`; `reattached_images`, a whole section or nothing,
// goes between the included images and the AGENTS.md files.
std::string render_reattachment_body(const ReattachmentState& state, std::string_view todo_list_tool,
                                     std::string_view reattached_images);

// A continuation prompt that is not blank is returned unchanged; otherwise the summary and
// the structured re-attachment are rendered.
std::string render_reattachment_context(std::string_view summary, const ReattachmentState& state,
                                        const std::optional<std::string>& continuation_prompt);

}  // namespace ow::core
