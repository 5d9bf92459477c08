#include "daemon/services/todo_storage.hpp"

#include <cerrno>
#include <system_error>

#include "base/fs_seam.hpp"

namespace ow::daemon::services {

std::expected<void, std::string> delete_todo_file(const TodoStorage& storage, std::uint64_t id) {
  const std::filesystem::path path = storage.record_path(id);
  if (base::file_system().unlink(path.c_str()) == 0) return {};
  const int error = errno;
  if (error == ENOENT) return std::unexpected(std::string("todo not found"));
  return std::unexpected(path.string() + ": " + std::error_code(error, std::generic_category()).message());
}

}  // namespace ow::daemon::services
