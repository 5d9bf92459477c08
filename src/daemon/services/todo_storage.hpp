// The session's todo file store as the turn sees it: one record file per todo, named by its id
// ("12.json"), in the store's directory. The todo tools own the records; a turn only removes
// the file of a todo whose deletion reached durable history.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace ow::daemon::services {

class TodoStorage {
 public:
  explicit TodoStorage(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path record_path(std::uint64_t id) const { return dir_ / (std::to_string(id) + ".json"); }

 private:
  std::filesystem::path dir_;
};

// Removes the todo's record file; a missing file is "todo not found". Blocking.
std::expected<void, std::string> delete_todo_file(const TodoStorage& storage, std::uint64_t id);

}  // namespace ow::daemon::services
