// The five rewind domains of a session: the conversation (durable log and in-memory history),
// the notification queue, the todo store, and flags and goals, which history replay rebuilds.
// Every store is written before its in-memory state changes; a failed write leaves memory as
// it was.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "daemon/history/history_tx.hpp"
#include "daemon/rewind/rewind.hpp"
#include "daemon/session_resume/notification_store.hpp"
#include "daemon/todo_store/todo_store.hpp"

namespace ow::daemon::rewind {

// Rewrites the log through `tx` (its target names the session; its slots are the shared
// in-memory history, the write lock and the revision counter).
class ConversationObserver final : public RewindObserver {
 public:
  explicit ConversationObserver(history::HistoryTx tx) : tx_(std::move(tx)) {}
  std::string_view domain() const override { return "conversation"; }
  rt::Task<PreparedResult> prepare_rewind_to(MessageSnapshot messages, std::uint64_t index) override;
  rt::Task<std::string> describe_state_after(std::uint64_t index) override;

 private:
  history::HistoryTx tx_;
};

// What the conversation's preparation captured: `before` the whole list, `after` the kept prefix.
class ConversationPreparedRewind final : public PreparedRewind {
 public:
  ConversationPreparedRewind(history::HistoryTx tx, MessageSnapshot before, std::vector<core::Message> after)
      : tx_(std::move(tx)), before_(std::move(before)), after_(std::move(after)) {}
  std::string_view domain() const override { return "conversation"; }
  // Replaces any earlier appendix.
  RewindResult set_commit_appendix(core::Message appendix) override;
  rt::Task<RewindResult> commit() override;
  rt::Task<RewindResult> rollback() override;
  rt::Task<RewindResult> commit_locked(const history::HistoryWriteGuard& guard) override;
  rt::Task<RewindResult> rollback_locked(const history::HistoryWriteGuard& guard) override;

  // The kept prefix; empty once the commit has taken it.
  const std::vector<core::Message>& after() const { return after_; }
  const std::optional<core::Message>& appendix() const { return appendix_; }

 private:
  rt::Task<RewindResult> install(bool forward);

  history::HistoryTx tx_;
  bool backed_up_ = false;   // the log before the commit is linked at its backup name
  MessageSnapshot before_;
  std::vector<core::Message> after_;
  std::optional<core::Message> appendix_;
};

class NotificationObserver final : public RewindObserver {
 public:
  NotificationObserver(std::filesystem::path session_dir, std::shared_ptr<session_resume::NotificationQueue> queue)
      : session_dir_(std::move(session_dir)), queue_(std::move(queue)) {}
  std::string_view domain() const override { return "notifications"; }
  rt::Task<PreparedResult> prepare_rewind_to(MessageSnapshot messages, std::uint64_t index) override;
  rt::Task<std::string> describe_state_after(std::uint64_t index) override;

 private:
  std::filesystem::path session_dir_;
  std::shared_ptr<session_resume::NotificationQueue> queue_;
};

// Rewinds only the session's own store ("todos" in the session directory): a store given with
// --todo-dir is shared with other sessions, and rebuilding it from this session's replay would
// lose theirs.
class TodoObserver final : public RewindObserver {
 public:
  TodoObserver(todo_store::TodoStorage store, std::filesystem::path session_dir)
      : store_(std::move(store)), session_dir_(std::move(session_dir)) {}
  std::string_view domain() const override { return "todos"; }
  rt::Task<PreparedResult> prepare_rewind_to(MessageSnapshot messages, std::uint64_t index) override;
  rt::Task<std::string> describe_state_after(std::uint64_t index) override;

 private:
  todo_store::TodoStorage store_;
  std::filesystem::path session_dir_;
};

class TodoPreparedRewind final : public PreparedRewind {
 public:
  TodoPreparedRewind(todo_store::TodoStorage store, std::vector<todo_store::TodoRecord> before,
                     std::vector<todo_store::TodoRecord> after)
      : store_(std::move(store)), before_(std::move(before)), after_(std::move(after)) {}
  std::string_view domain() const override { return "todos"; }
  bool todo_storage_changed() const override { return before_ != after_; }
  rt::Task<RewindResult> commit() override;
  rt::Task<RewindResult> rollback() override;
  const std::vector<todo_store::TodoRecord>& after() const { return after_; }

 private:
  todo_store::TodoStorage store_;
  std::vector<todo_store::TodoRecord> before_;
  std::vector<todo_store::TodoRecord> after_;
};

// Flags and goals: preparation gives a NoopPreparedRewind of the domain's name.
class ReplayedDomainObserver final : public RewindObserver {
 public:
  explicit ReplayedDomainObserver(std::string domain) : domain_(std::move(domain)) {}
  std::string_view domain() const override { return domain_; }
  rt::Task<PreparedResult> prepare_rewind_to(MessageSnapshot messages, std::uint64_t index) override;
  rt::Task<std::string> describe_state_after(std::uint64_t index) override;

 private:
  std::string domain_;
};
inline std::shared_ptr<RewindObserver> flag_observer() { return std::make_shared<ReplayedDomainObserver>("flags"); }
inline std::shared_ptr<RewindObserver> goal_observer() { return std::make_shared<ReplayedDomainObserver>("goals"); }

}  // namespace ow::daemon::rewind
