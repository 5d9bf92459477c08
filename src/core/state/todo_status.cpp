#include "core/state/todo_status.hpp"

namespace ow::core {

std::string_view debug_name(TodoStatus status) {
  switch (status) {
    case TodoStatus::pending: return "Pending";
    case TodoStatus::in_progress: return "InProgress";
    case TodoStatus::done: return "Done";
    case TodoStatus::blocked: return "Blocked";
  }
  return "Pending";
}

std::string_view display_label(TodoStatus status) {
  switch (status) {
    case TodoStatus::pending: return "pending";
    case TodoStatus::in_progress: return "in progress";
    case TodoStatus::done: return "done";
    case TodoStatus::blocked: return "blocked";
  }
  return "pending";
}

std::span<const std::string_view> todo_status_wire_values() {
  static constexpr std::string_view kValues[] = {"pending", "in_progress", "done", "blocked"};
  return kValues;
}

}  // namespace ow::core
