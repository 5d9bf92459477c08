#include "daemon/services/todo_storage.hpp"

#include "daemon/todo_store/todo_store.hpp"

namespace ow::daemon::services {

std::expected<void, std::string> delete_todo_file(const TodoStorage& storage, std::uint64_t id) {
  auto removed = todo_store::delete_todo_file(todo_store::TodoStorage(storage.dir()), id);
  if (!removed) return std::unexpected(removed.error().display());
  return {};
}

}  // namespace ow::daemon::services
