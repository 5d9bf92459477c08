#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/state/todo_status.hpp"

namespace ow::core {

OW_RL_DEFINE(TodoStatus,
  string_enum<TodoStatus>("TodoStatus",
    value(TodoStatus::pending, "pending"),
    value(TodoStatus::in_progress, "in_progress"),
    value(TodoStatus::done, "done"),
    value(TodoStatus::blocked, "blocked")))

}  // namespace ow::core
