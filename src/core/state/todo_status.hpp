// Status of a todo, a closed set; "done" todos are the only ones compaction may leave out.
#pragma once

#include <span>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"

namespace ow::core {

enum class TodoStatus { pending, in_progress, done, blocked };
OW_RL_DECLARE(TodoStatus);

// The debugging names: "Pending", "InProgress", "Done", "Blocked".
std::string_view debug_name(TodoStatus status);

// What the terminal interface shows: the wire value, with a space in "in progress".
std::string_view display_label(TodoStatus status);
// "pending", "in_progress", "done", "blocked": the enumeration of todo tool inputs.
std::span<const std::string_view> todo_status_wire_values();

}  // namespace ow::core
