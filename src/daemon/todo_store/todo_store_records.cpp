// Field table of the todo record file.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "daemon/todo_store/todo_store.hpp"

namespace ow::daemon::todo_store {

OW_RL_DEFINE(TodoRecord,
  record<TodoRecord>("TodoRecord",
    field<&TodoRecord::id>("id"),
    field<&TodoRecord::title>("title"),
    field<&TodoRecord::description>("description"),
    field<&TodoRecord::status>("status"),
    field<&TodoRecord::dependencies>("dependencies")))

}  // namespace ow::daemon::todo_store
