// One agent's todo list on disk: a directory with one pretty JSON file per todo ("12.json"),
// the id counter "next_id" (the id handed out last) and "next_id.lock". Several daemons may
// share one directory: id allocation is serialised by advisory locks and record writes are
// atomic replacements. Every operation is a few blocking file-system calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/decl.hpp"
#include "core/error/tool_error.hpp"
#include "core/state/todo_status.hpp"
#include "core/wire/goal_bodies.hpp"

namespace ow::daemon::todo_store {

// The one todo format of the record files, the todo_list output and the todo deltas.
struct TodoRecord {
  std::uint64_t id = 0;
  std::string title;
  std::string description;
  core::TodoStatus status = core::TodoStatus::pending;
  std::vector<std::uint64_t> dependencies;
  friend bool operator==(const TodoRecord&, const TodoRecord&) = default;
};
OW_RL_DECLARE(TodoRecord);

// The store handle: a directory, or none (an empty path), in which case every operation fails
// with todo_not_found. Holds no open files.
class TodoStorage {
 public:
  explicit TodoStorage(std::filesystem::path dir);
  const std::optional<std::filesystem::path>& dir() const { return dir_; }
  std::optional<std::filesystem::path> todo_path(std::uint64_t id) const;
  std::optional<std::filesystem::path> counter_path() const;

 private:
  std::optional<std::filesystem::path> dir_;
};

using Result = std::expected<void, core::ToolError>;

// Not found -> todo_not_found, permission -> permission_denied, anything else -> invalid_input.
core::ToolError map_todo_io_error(int error_number);

// "." prefix "." pid "." nanoseconds "." sequence "." suffix.
std::string unique_temp_name(std::string_view prefix, std::string_view suffix);

// Opens the store at `dir`. A directory lost between the two renames of a rewind activation
// (the old content already moved to its hidden backup) is restored from that backup first.
TodoStorage open_todo_storage(std::filesystem::path dir);

// Every readable record, by id ascending; a missing directory lists nothing. Unreadable or
// malformed files are skipped with a warning.
std::expected<std::vector<TodoRecord>, core::ToolError> list_todos(const TodoStorage& store);
std::expected<TodoRecord, core::ToolError> read_todo(const TodoStorage& store, std::uint64_t id);
// Atomically replaces the record file of `record.id`.
Result write_todo(const TodoStorage& store, const TodoRecord& record);
// The same, but invalid_input when the record file already exists.
Result create_todo(const TodoStorage& store, const TodoRecord& record);
Result delete_todo_file(const TodoStorage& store, std::uint64_t id);
// A new id above both the counter and the highest record file; unique across processes.
std::expected<std::uint64_t, core::ToolError> allocate_todo_id(const TodoStorage& store);

// Nothing when every id names a record; the first missing one otherwise.
std::expected<std::optional<std::uint64_t>, core::ToolError> validate_dependency_ids(
    const TodoStorage& store, const std::vector<std::uint64_t>& ids);
std::vector<core::TodoDeleteDependent> filter_dependents(const std::vector<TodoRecord>& records, std::uint64_t id);
std::expected<std::vector<core::TodoDeleteDependent>, core::ToolError> todo_dependents(const TodoStorage& store,
                                                                                      std::uint64_t id);

// Replaces the directory's whole content with exactly these records (the counter goes with the
// old content). Not serialised with other writers of the directory.
Result rebuild_todos(const TodoStorage& store, const std::vector<TodoRecord>& records);

}  // namespace ow::daemon::todo_store
