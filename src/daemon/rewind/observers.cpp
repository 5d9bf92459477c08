#include "daemon/rewind/observers.hpp"

#include <errno.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file_ops.hpp"
#include "base/fs_seam.hpp"
#include "base/try.hpp"

#include "daemon/session_resume/rewind_marker.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::rewind {

namespace fs = std::filesystem;

namespace {

template <class T>
std::expected<T, RewindError> joined_or_observers(std::expected<T, rt::JoinError> joined) {
  if (!joined) return std::unexpected(RewindError::other("rewind task failed"));
  return std::move(*joined);
}

}  // namespace

// ---- conversation ----

rt::Task<PreparedResult> ConversationObserver::prepare_rewind_to(MessageSnapshot messages, std::uint64_t index) {
  const std::size_t kept = kept_prefix_length(*messages, static_cast<std::size_t>(index));
  std::vector<core::Message> after(messages->begin(), messages->begin() + static_cast<std::ptrdiff_t>(kept));
  co_return PreparedResult(std::make_unique<ConversationPreparedRewind>(tx_, std::move(messages), std::move(after)));
}

rt::Task<std::string> ConversationObserver::describe_state_after(std::uint64_t index) {
  co_return fmt::format("conversation truncated to message index {}", index);
}

RewindResult ConversationPreparedRewind::set_commit_appendix(core::Message appendix) {
  appendix_ = std::move(appendix);
  return {};
}

namespace {

// Links the log at its backup name (a stale backup replaced); false when the file system
// cannot link, and the rollback then rewrites the captured list instead.
bool link_backup(const fs::path& log, const fs::path& backup) {
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return false;
  return ::link(log.c_str(), backup.c_str()) == 0;
}

// Puts the linked log back whole: the rollback leaves the very bytes the commit replaced.
history::Result<void> restore_backup(const fs::path& log, const fs::path& backup) {
  if (base::file_system().rename(backup.c_str(), log.c_str()) != 0)
    return std::unexpected(history::HistoryError::io(log, base::FileError{"rename", backup, errno}));
  if (auto synced = base::sync_directory(log.parent_path()); !synced)
    return std::unexpected(history::HistoryError::io(log, synced.error()));
  return {};
}

}  // namespace

rt::Task<RewindResult> ConversationPreparedRewind::install(bool forward) {
  // A commit happens once: the kept prefix moves into the list instead of being copied.
  std::vector<core::Message> list = forward ? std::move(after_) : *before_;
  if (forward && appendix_) list.push_back(*appendix_);
  history::Result<void> written;
  if (!forward && backed_up_) {
    auto job = rt::spawn_blocking([tx = tx_] {
      const fs::path log = tx.protection_path();
      return restore_backup(log, session_resume::rewind_backup_path(log.parent_path()));
    }, "rewind-history");
    auto joined = co_await job.join();
    written = joined ? std::move(*joined) : std::unexpected(history::HistoryError::blocking("rewind task failed"));
    if (written) backed_up_ = false;
  } else {
    if (forward) {
      auto job = rt::spawn_blocking([tx = tx_] {
        const fs::path log = tx.protection_path();
        return link_backup(log, session_resume::rewind_backup_path(log.parent_path()));
      }, "rewind-history");
      auto linked = co_await job.join();
      backed_up_ = linked && *linked;
    }
    std::vector<core::Message> durable = list;
    written = co_await tx_.rewrite(std::move(durable));
  }
  if (!written) {
    if (forward) {   // the failed commit changed nothing: the prepared rewind stays as it was
      if (appendix_) list.pop_back();
      after_ = std::move(list);
    }
    co_return std::unexpected(RewindError::other("failed to persist history: " + written.error().display()));
  }
  tx_.messages->with([&](history::HistoryLog& history) {
    history = std::move(list);
    tx_.note_history_mutated();
  });
  // A shorter history invalidates the counted prefix of the token estimate.
  if (tx_.estimate_cache) tx_.estimate_cache->set(history::HistoryEstimateCache{});
  co_return RewindResult{};
}

rt::Task<RewindResult> ConversationPreparedRewind::commit() {
  auto guard = co_await tx_.write_lock.lock();
  co_return co_await install(true);
}

rt::Task<RewindResult> ConversationPreparedRewind::rollback() {
  auto guard = co_await tx_.write_lock.lock();
  co_return co_await install(false);
}

rt::Task<RewindResult> ConversationPreparedRewind::commit_locked(const history::HistoryWriteGuard&) {
  return install(true);
}

rt::Task<RewindResult> ConversationPreparedRewind::rollback_locked(const history::HistoryWriteGuard&) {
  return install(false);
}

// ---- notifications ----

namespace {

class NotificationPreparedRewind final : public PreparedRewind {
 public:
  NotificationPreparedRewind(fs::path session_dir, std::shared_ptr<session_resume::NotificationQueue> queue,
                             std::vector<session_resume::QueuedNotification> before)
      : session_dir_(std::move(session_dir)), queue_(std::move(queue)), before_(std::move(before)) {}
  std::string_view domain() const override { return "notifications"; }
  rt::Task<RewindResult> commit() override {
    std::vector<session_resume::QueuedNotification> none;
    return install(std::move(none));
  }
  rt::Task<RewindResult> rollback() override { return install(before_); }

 private:
  rt::Task<RewindResult> install(std::vector<session_resume::QueuedNotification> entries) {
    auto job = rt::spawn_blocking(
        [dir = session_dir_, entries] { return session_resume::persist_queue(dir, entries); }, "rewind-notifications");
    OW_CO_TRY(auto persisted, joined_or_observers(co_await job.join()));
    if (!persisted)
      co_return std::unexpected(
          RewindError::other("failed to persist notification queue: " + persisted.error().display()));
    queue_->replace(std::move(entries));
    co_return RewindResult{};
  }

  fs::path session_dir_;
  std::shared_ptr<session_resume::NotificationQueue> queue_;
  std::vector<session_resume::QueuedNotification> before_;
};

}  // namespace

rt::Task<PreparedResult> NotificationObserver::prepare_rewind_to(MessageSnapshot, std::uint64_t) {
  co_return PreparedResult(std::make_unique<NotificationPreparedRewind>(session_dir_, queue_, queue_->snapshot()));
}

rt::Task<std::string> NotificationObserver::describe_state_after(std::uint64_t) {
  co_return std::string("notification queue cleared");
}

// ---- todos ----

rt::Task<PreparedResult> TodoObserver::prepare_rewind_to(MessageSnapshot messages, std::uint64_t index) {
  if (store_.dir() && !session_resume::is_own_todo_dir(session_dir_, *store_.dir()))
    co_return std::unexpected(
        RewindError::other("todos domain cannot rewind a shared todo directory " + store_.dir()->string()));
  auto job = rt::spawn_blocking([store = store_] { return todo_store::list_todos(store); }, "rewind-todos");
  OW_CO_TRY(auto listed, joined_or_observers(co_await job.join()));
  if (!listed) co_return std::unexpected(RewindError::other(listed.error().display()));
  auto after = session_resume::replay_todos(*messages, static_cast<std::size_t>(index) + 1);
  co_return PreparedResult(std::make_unique<TodoPreparedRewind>(store_, std::move(*listed), std::move(after)));
}

rt::Task<std::string> TodoObserver::describe_state_after(std::uint64_t index) {
  co_return fmt::format("todos replayed up to message index {}", index);
}

namespace {

rt::Task<RewindResult> rebuild(todo_store::TodoStorage store, std::vector<todo_store::TodoRecord> records) {
  auto job = rt::spawn_blocking([store = std::move(store), records = std::move(records)] {
    return todo_store::rebuild_todos(store, records);
  }, "rewind-todos");
  OW_CO_TRY(auto rebuilt, joined_or_observers(co_await job.join()));
  if (!rebuilt) co_return std::unexpected(RewindError::other(rebuilt.error().display()));
  co_return RewindResult{};
}

}  // namespace

rt::Task<RewindResult> TodoPreparedRewind::commit() { return rebuild(store_, after_); }
rt::Task<RewindResult> TodoPreparedRewind::rollback() { return rebuild(store_, before_); }

// ---- flags and goals ----

rt::Task<PreparedResult> ReplayedDomainObserver::prepare_rewind_to(MessageSnapshot, std::uint64_t) {
  co_return PreparedResult(std::make_unique<NoopPreparedRewind>(domain_));
}

rt::Task<std::string> ReplayedDomainObserver::describe_state_after(std::uint64_t index) {
  co_return fmt::format("{} replayed up to message index {}", domain_, index);
}

}  // namespace ow::daemon::rewind
