#include "daemon/todo_store/todo_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>

#include "base/file_ops.hpp"
#include "base/fs_seam.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/text_space.hpp"
#include "base/try.hpp"
#include "core/options/text_quote.hpp"

namespace ow::daemon::todo_store {
namespace {

namespace fs = std::filesystem;
using core::ToolError;

constexpr std::string_view kTodoStoreTarget = "ostrawind_daemon::tools_todo::model";
constexpr std::string_view kCounterName = "next_id";
constexpr std::string_view kLockName = "next_id.lock";
constexpr std::string_view kStagingPrefix = "todos-rewind-staging";
constexpr std::string_view kBackupPrefix = "todos-rewind-backup";
// Left in the old directory before it moves to its backup name, so that a restart can tell
// which store a backup belongs to (sub-agent stores share the session directory as parent).
constexpr std::string_view kOriginMarker = ".todos-rewind-origin";
constexpr int kNameAttempts = 32;

std::atomic<std::uint64_t> g_name_sequence{0};

ToolError not_found() { return ToolError{ToolError::TodoNotFound{}}; }
ToolError invalid() { return ToolError{ToolError::InvalidInput{}}; }
std::string os_text(int error_number) { return std::error_code(error_number, std::generic_category()).message(); }

std::expected<fs::path, ToolError> store_dir(const TodoStorage& store) {
  if (!store.dir()) return std::unexpected(not_found());
  return *store.dir();
}

std::expected<fs::path, ToolError> ensure_store_dir(const TodoStorage& store) {
  auto dir = store_dir(store);
  if (!dir) return dir;
  if (auto made = base::create_directories_durably(*dir); !made) {
    return std::unexpected(map_todo_io_error(made.error().error_number));
  }
  return dir;
}

fs::path record_name(std::uint64_t id) { return std::to_string(id) + ".json"; }

// Reads a whole file; the errno on failure.
std::expected<std::string, int> read_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  base::UniqueFd owned(fd);
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool is_record_entry(const fs::path& name) { return name.extension() == ".json"; }

void remove_temp_after_failure(const fs::path& temp) {
  if (base::file_system().unlink(temp.c_str()) == 0 || errno == ENOENT) return;
  OW_LOG_WARN(kTodoStoreTarget, "failed to remove todo temp file", {"path", temp.string()}, {"error", os_text(errno)});
}

// Creates `dir/name` exclusively (mode 0600) under a fresh hidden name, retrying collisions.
std::expected<std::pair<base::UniqueFd, fs::path>, ToolError> create_unique_file(const fs::path& dir,
                                                                                std::string_view prefix) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    fs::path temp = dir / unique_temp_name(prefix, "tmp");
    const int fd = base::file_system().open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{base::UniqueFd(fd), std::move(temp)};
    if (errno != EEXIST) return std::unexpected(map_todo_io_error(errno));
  }
  return std::unexpected(invalid());
}

std::expected<fs::path, ToolError> create_unique_dir(const fs::path& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    fs::path dir = parent / unique_temp_name(prefix, "dir");
    if (base::file_system().mkdir(dir.c_str(), 0777) == 0) return dir;
    if (errno != EEXIST) return std::unexpected(map_todo_io_error(errno));
  }
  return std::unexpected(invalid());
}

// Writes, flushes and closes; the errno-carrying failure.
std::expected<void, base::FileError> write_flush_close(base::UniqueFd fd, const fs::path& path, std::string_view bytes) {
  const auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (auto w = base::write_all(fd.get(), span, path); !w) return w;
  if (auto f = base::full_flush(fd.get(), path); !f) return f;
  return fd.close(path);
}

Result write_todo_record(const TodoStorage& store, const TodoRecord& record, bool create_new) {
  auto dir = OW_TRY(ensure_store_dir(store));
  const fs::path path = dir / record_name(record.id);
  struct stat st{};
  if (create_new && ::stat(path.c_str(), &st) == 0) return std::unexpected(invalid());
  auto json = rl::try_to_json(record);
  if (!json) return std::unexpected(invalid());
  const std::string pretty = rl::to_json_pretty(record);
  auto created = OW_TRY(create_unique_file(dir, "todo-" + std::to_string(record.id)));
  auto& [fd, temp] = created;
  int failure = 0;
  if (auto w = write_flush_close(std::move(fd), temp, pretty); !w) {
    failure = w.error().error_number;
  } else if (base::file_system().rename(temp.c_str(), path.c_str()) != 0) {
    failure = errno;
  }
  if (failure != 0) {
    remove_temp_after_failure(temp);
    return std::unexpected(map_todo_io_error(failure));
  }
  // The record is in place; a lost directory flush only weakens its durability.
  if (auto synced = base::sync_directory(dir); !synced)
    OW_LOG_WARN(kTodoStoreTarget, "failed to flush todo directory", {"path", dir.string()}, {"error", synced.error().display()});
  return {};
}

// Takes an exclusive advisory lock, waiting as long as needed.
bool lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

std::expected<std::uint64_t, ToolError> highest_record_id(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(map_todo_io_error(ec.value()));
  std::uint64_t highest = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    if (!is_record_entry(name)) continue;
    if (auto id = parse_u64(name.stem().native())) highest = std::max(highest, *id);
  }
  return highest;
}

std::expected<std::uint64_t, ToolError> advance_counter(int fd, bool existed, std::uint64_t highest) {
  std::uint64_t base = highest;
  if (existed) {
    std::string text;
    char buffer[64];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(invalid());
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    // A counter created and never written (a crash in between) counts as absent.
    const std::string_view digits = base::trim_ascii(text);
    if (!digits.empty()) {
      const auto stored = parse_u64(digits);
      if (!stored) return std::unexpected(invalid());
      base = std::max(base, *stored);
    }
  }
  if (base == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(invalid());
  const std::uint64_t next = base + 1;
  const std::string out = std::to_string(next);
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(invalid());
  if (base::file_system().ftruncate(fd, 0) != 0) return std::unexpected(invalid());
  const auto span = std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
  if (!base::write_all(fd, span, kCounterName)) return std::unexpected(invalid());
  if (!base::full_flush(fd, kCounterName)) return std::unexpected(invalid());
  return next;
}

void remove_tree_logged(const fs::path& dir, std::string_view message, std::string_view field) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) OW_LOG_WARN(kTodoStoreTarget, message, {field, dir.string()}, {"error", ec.message()});
}

// The old directory holds record files and the counter; its files go through the file-system
// seam so that a failing removal can be injected.
std::expected<void, std::string> remove_backup(const fs::path& backup) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(backup, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  if (ec) return std::unexpected(ec.message());
  for (const fs::path& entry : entries) {
    struct stat st{};
    if (::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      fs::remove_all(entry, ec);
      if (ec) return std::unexpected(ec.message());
    } else if (base::file_system().unlink(entry.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(os_text(errno));
    }
  }
  if (::rmdir(backup.c_str()) != 0) return std::unexpected(os_text(errno));
  return {};
}

bool exists_no_follow(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The store's path without trailing separators, so that its parent and name are the real ones.
fs::path normal_dir(const fs::path& dir) {
  fs::path p = dir.lexically_normal();
  if (p.filename().empty() && p.has_relative_path()) p = p.parent_path();
  return p;
}

void write_origin_marker(const fs::path& dir) {
  const std::string name = dir.filename().string();
  if (auto written = base::write_file_atomic(dir / kOriginMarker, name, 0600); !written)
    OW_LOG_WARN(kTodoStoreTarget, "failed to mark todo directory before rewind activation", {"error", written.error().display()});
}

// Moves the old directory aside and the staging one into place; any failure leaves the old one.
Result activate(const fs::path& dir, const fs::path& staging, const fs::path& backup) {
  if (::rmdir(backup.c_str()) != 0) return std::unexpected(map_todo_io_error(errno));
  write_origin_marker(dir);
  if (base::file_system().rename(dir.c_str(), backup.c_str()) != 0) {
    const int error = errno;
    (void)base::file_system().unlink((dir / kOriginMarker).c_str());
    return std::unexpected(map_todo_io_error(error));
  }
  if (base::file_system().rename(staging.c_str(), dir.c_str()) != 0) {
    const int error = errno;
    if (base::file_system().rename(backup.c_str(), dir.c_str()) != 0) {
      OW_LOG_ERROR(kTodoStoreTarget, "failed to restore todo directory after rewind activation failure",
                   {"restore_error", os_text(errno)});
    } else {
      (void)base::file_system().unlink((dir / kOriginMarker).c_str());
    }
    return std::unexpected(map_todo_io_error(error));
  }
  return {};
}

Result write_staged_records(const fs::path& staging, const std::vector<TodoRecord>& records) {
  for (const TodoRecord& record : records) {
    const fs::path path = staging / record_name(record.id);
    const int fd = base::file_system().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(map_todo_io_error(errno));
    if (auto w = write_flush_close(base::UniqueFd(fd), path, rl::to_json_pretty(record)); !w)
      return std::unexpected(map_todo_io_error(w.error().error_number));
  }
  if (auto synced = base::sync_directory(staging); !synced)
    return std::unexpected(map_todo_io_error(synced.error().error_number));
  return {};
}

// The creation time a unique name carries, for picking the newest of several backups.
std::pair<std::size_t, std::string> name_age(const std::string& name) {
  // "." prefix "." pid "." nanoseconds "." sequence "." suffix
  std::vector<std::string_view> parts;
  std::string_view rest = name;
  for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1))
    parts.push_back(rest.substr(0, dot));
  parts.push_back(rest);
  if (parts.size() < 4) return {0, {}};
  const std::string_view nanos = parts[3];
  return {nanos.size(), std::string(nanos)};
}

std::optional<fs::path> find_backup_of(const fs::path& dir) {
  const std::string origin = dir.filename().string();
  const std::string prefix = "." + std::string(kBackupPrefix) + ".";
  std::error_code ec;
  fs::directory_iterator it(dir.parent_path().empty() ? fs::path(".") : dir.parent_path(), ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  std::pair<std::size_t, std::string> best_age;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".dir")) continue;
    auto marker = read_text(it->path() / kOriginMarker);
    if (!marker || *marker != origin) continue;
    const auto age = name_age(name);
    if (!best || age > best_age) {
      best = it->path();
      best_age = age;
    }
  }
  return best;
}

}  // namespace

TodoStorage::TodoStorage(fs::path dir) {
  if (!dir.empty()) dir_ = std::move(dir);
}

std::optional<fs::path> TodoStorage::todo_path(std::uint64_t id) const {
  if (!dir_) return std::nullopt;
  return *dir_ / record_name(id);
}

std::optional<fs::path> TodoStorage::counter_path() const {
  if (!dir_) return std::nullopt;
  return *dir_ / kCounterName;
}

ToolError map_todo_io_error(int error_number) {
  if (error_number == ENOENT) return not_found();
  if (error_number == EACCES || error_number == EPERM) return ToolError{ToolError::PermissionDenied{}};
  return invalid();
}

std::string unique_temp_name(std::string_view prefix, std::string_view suffix) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t sequence = g_name_sequence.fetch_add(1, std::memory_order_relaxed);
  std::string out = ".";
  out.append(prefix).append(".").append(std::to_string(::getpid())).append(".").append(std::to_string(nanos));
  out.append(".").append(std::to_string(sequence)).append(".").append(suffix);
  return out;
}

TodoStorage open_todo_storage(fs::path dir) {
  TodoStorage store(dir);
  if (dir.empty()) return store;
  const fs::path normal = normal_dir(dir);
  if (exists_no_follow(normal) || !normal.has_relative_path()) return store;
  const std::optional<fs::path> backup = find_backup_of(normal);
  if (!backup) return store;
  if (base::file_system().rename(backup->c_str(), normal.c_str()) != 0) {
    OW_LOG_ERROR(kTodoStoreTarget, "failed to restore todo directory from rewind backup", {"backup", backup->string()},
                 {"error", os_text(errno)});
    return store;
  }
  (void)base::file_system().unlink((normal / kOriginMarker).c_str());
  if (auto synced = base::sync_directory(normal.parent_path().empty() ? fs::path(".") : normal.parent_path()); !synced)
    OW_LOG_WARN(kTodoStoreTarget, "failed to flush todo parent directory", {"error", synced.error().display()});
  OW_LOG_WARN(kTodoStoreTarget, "restored todo directory from an interrupted rewind", {"backup", backup->string()},
              {"dir", normal.string()});
  return store;
}

std::expected<std::vector<TodoRecord>, ToolError> list_todos(const TodoStorage& store) {
  auto dir = OW_TRY(store_dir(store));
  std::vector<TodoRecord> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec.value() == ENOENT) return out;
    return std::unexpected(map_todo_io_error(ec.value()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (!is_record_entry(path.filename())) continue;
    auto text = read_text(path);
    if (!text) {
      OW_LOG_WARN(kTodoStoreTarget, "failed to read todo file " + core::debug_quote(path.string()) + ": " + os_text(text.error()));
      continue;
    }
    auto record = rl::try_from_json<TodoRecord>(*text);
    if (!record) {
      OW_LOG_WARN(kTodoStoreTarget,
                  "failed to deserialize todo at " + core::debug_quote(path.string()) + ": " + record.error().display());
      continue;
    }
    out.push_back(std::move(*record));
  }
  std::ranges::stable_sort(out, {}, &TodoRecord::id);
  return out;
}

std::expected<TodoRecord, ToolError> read_todo(const TodoStorage& store, std::uint64_t id) {
  auto dir = OW_TRY(store_dir(store));
  auto text = read_text(dir / record_name(id));
  if (!text) return std::unexpected(map_todo_io_error(text.error()));
  auto record = rl::try_from_json<TodoRecord>(*text);
  if (!record) return std::unexpected(invalid());
  return std::move(*record);
}

Result write_todo(const TodoStorage& store, const TodoRecord& record) { return write_todo_record(store, record, false); }

Result create_todo(const TodoStorage& store, const TodoRecord& record) { return write_todo_record(store, record, true); }

Result delete_todo_file(const TodoStorage& store, std::uint64_t id) {
  auto dir = OW_TRY(store_dir(store));
  const fs::path path = dir / record_name(id);
  if (base::file_system().unlink(path.c_str()) != 0) return std::unexpected(map_todo_io_error(errno));
  return {};
}

std::expected<std::uint64_t, ToolError> allocate_todo_id(const TodoStorage& store) {
  auto dir = OW_TRY(ensure_store_dir(store));
  const fs::path lock_path = dir / kLockName;
  const int lock_fd = base::file_system().open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unexpected(map_todo_io_error(errno));
  base::UniqueFd lock(lock_fd);
  if (!lock_exclusive(lock.get())) return std::unexpected(invalid());

  auto highest = OW_TRY(highest_record_id(dir));

  const fs::path counter_path = dir / kCounterName;
  bool existed = false;
  int counter_fd = base::file_system().open(counter_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (counter_fd < 0 && errno == EEXIST) {
    existed = true;
    counter_fd = base::file_system().open(counter_path.c_str(), O_RDWR | O_CLOEXEC, 0600);
  }
  if (counter_fd < 0) return std::unexpected(map_todo_io_error(errno));
  base::UniqueFd counter(counter_fd);
  if (!lock_exclusive(counter.get())) return std::unexpected(invalid());
  auto next = OW_TRY(advance_counter(counter.get(), existed, highest));
  // Closing releases both locks: the counter first, then the allocation lock.
  (void)counter.close(counter_path);
  (void)lock.close(lock_path);
  return next;
}

std::expected<std::optional<std::uint64_t>, ToolError> validate_dependency_ids(const TodoStorage& store,
                                                                               const std::vector<std::uint64_t>& ids) {
  for (const std::uint64_t id : ids) {
    auto read = read_todo(store, id);
    if (read) continue;
    if (std::holds_alternative<ToolError::TodoNotFound>(read.error().v)) return std::optional<std::uint64_t>(id);
    return std::unexpected(read.error());
  }
  return std::optional<std::uint64_t>();
}

std::vector<core::TodoDeleteDependent> filter_dependents(const std::vector<TodoRecord>& records, std::uint64_t id) {
  std::vector<core::TodoDeleteDependent> out;
  for (const TodoRecord& r : records) {
    if (std::ranges::find(r.dependencies, id) != r.dependencies.end())
      out.push_back(core::TodoDeleteDependent{r.id, r.title, r.status});
  }
  std::ranges::stable_sort(out, {}, &core::TodoDeleteDependent::id);
  return out;
}

std::expected<std::vector<core::TodoDeleteDependent>, ToolError> todo_dependents(const TodoStorage& store,
                                                                                std::uint64_t id) {
  auto records = OW_TRY(list_todos(store));
  return filter_dependents(records, id);
}

Result rebuild_todos(const TodoStorage& store, const std::vector<TodoRecord>& records) {
  auto ensured = OW_TRY(ensure_store_dir(store));
  const fs::path dir = normal_dir(ensured);
  if (!dir.has_relative_path()) return std::unexpected(invalid());
  const fs::path parent = dir.parent_path().empty() ? fs::path(".") : dir.parent_path();

  std::optional<fs::path> staging;
  std::optional<fs::path> backup;
  auto fail = [&](ToolError error) -> Result {
    if (staging && exists_no_follow(*staging))
      remove_tree_logged(*staging, "failed to remove todo rewind staging dir", "staging");
    if (backup && exists_no_follow(*backup))
      OW_LOG_WARN(kTodoStoreTarget, "todo rewind backup dir remains after failure for manual inspection",
                  {"backup", backup->string()});
    return std::unexpected(std::move(error));
  };

  auto made_staging = create_unique_dir(parent, kStagingPrefix);
  if (!made_staging) return fail(made_staging.error());
  staging = *made_staging;
  auto made_backup = create_unique_dir(parent, kBackupPrefix);
  if (!made_backup) return fail(made_backup.error());
  backup = *made_backup;
  if (auto written = write_staged_records(*staging, records); !written) return fail(written.error());
  if (auto activated = activate(dir, *staging, *backup); !activated) return fail(activated.error());
  if (auto synced = base::sync_directory(parent); !synced)
    OW_LOG_WARN(kTodoStoreTarget, "failed to flush todo parent directory", {"error", synced.error().display()});
  // The new content is in place: a left-over backup is only untidy, and reporting it would make
  // the caller roll back a rewind that succeeded.
  if (auto removed = remove_backup(*backup); !removed)
    OW_LOG_WARN(kTodoStoreTarget, "failed to remove todo rewind backup dir after activation", {"backup", backup->string()},
                {"error", removed.error()});
  return {};
}

}  // namespace ow::daemon::todo_store
