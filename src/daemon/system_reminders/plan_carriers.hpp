// The carriers that keep the active plan and the todo store visible to the model after
// compaction, a context clear or a rewind removed the messages that stated them, and the
// predicates that tell a caller whether one is needed or already in the provider's view.
// Pure: nothing here reads the file system or the configuration (carriers have no switch).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "core/message/message.hpp"

namespace ow::daemon::system_reminders {

// The full plan text as the current plan; nothing for a blank text.
std::optional<core::Message> build_active_plan_updated_message(const std::filesystem::path& plan, std::string_view text);
// An edit to apply to the latest full text; nothing when the old text is blank.
std::optional<core::Message> build_active_plan_replacement_message(const std::filesystem::path& plan,
                                                                   std::string_view old_text, std::string_view new_text);
// Names the todo tools as the model sees them, with the runner's prefix.
core::Message build_todo_storage_rewound_message(std::string_view tool_name_prefix);

// A rewind that lands right after a context clear carrying `plan` has dropped the plan text that
// followed the clear: the retained prefix then needs a carrier.
bool active_plan_carrier_needed_after_rewind(std::span<const core::Message> prefix, const std::filesystem::path& plan);
// Whether the part of `conversation` the provider sees states `plan` already: a context clear
// carrying it right before the visible part (unless that part opens with a compaction
// boundary), or a carrier of it (full text or edit) inside that part.
bool active_plan_carrier_present_in_provider_epoch(std::span<const core::Message> conversation,
                                                   const std::filesystem::path& plan);

}  // namespace ow::daemon::system_reminders
