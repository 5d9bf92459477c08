// The rewind framework: a session goes back to an earlier message domain by domain. Each
// domain's observer prepares a rewind to a message index without changing anything; the
// prepared rewind is committed, or rolled back after its commit when a later domain fails.
// The caller prepares every selected domain first and commits in a fixed order (driver.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_ops.hpp"
#include "core/message/message.hpp"
#include "daemon/history/history_tx.hpp"
#include "rt/task.hpp"

namespace ow::daemon::rewind {

struct RewindError {
  // plan_carrier: the active plan could not be carried across; usage_marker: the usage
  // marker could not be written; admission: the selection the kept history leaves in force
  // is refused. Their text is the whole message.
  enum class Kind : std::uint8_t { io, other, plan_carrier, usage_marker, admission };
  Kind kind = Kind::other;
  std::string text;   // the operating system's error (io) or the reason (other)

  static RewindError io(const base::FileError& error) { return {Kind::io, error.display()}; }
  static RewindError other(std::string text) { return {Kind::other, std::move(text)}; }
  static RewindError plan_carrier(std::string text) { return {Kind::plan_carrier, std::move(text)}; }
  // "rewind I/O error: {text}" or "rewind error: {text}"; the text alone for the other kinds.
  std::string display() const;
  friend bool operator==(const RewindError&, const RewindError&) = default;
};

using RewindResult = std::expected<void, RewindError>;

// One snapshot of the session's messages (oldest first), shared by every domain's preparation.
using MessageSnapshot = std::shared_ptr<const std::vector<core::Message>>;

// One prepared, not yet applied, rewind of one domain. Used for at most one commit and at most
// one rollback after it. The object must outlive each of its tasks.
class PreparedRewind {
 public:
  virtual ~PreparedRewind() = default;
  virtual std::string_view domain() const = 0;
  // Only the conversation accepts a message to append when it commits; every other domain
  // refuses: "rewind domain {name} cannot carry a commit appendix".
  virtual RewindResult set_commit_appendix(core::Message appendix);
  // Whether committing would change the stored todo list.
  virtual bool todo_storage_changed() const { return false; }
  virtual rt::Task<RewindResult> commit() = 0;
  // Restores what preparation captured.
  virtual rt::Task<RewindResult> rollback() = 0;
  // For a caller that holds the history write lock; `guard` only proves it.
  virtual rt::Task<RewindResult> commit_locked(const history::HistoryWriteGuard& guard);
  virtual rt::Task<RewindResult> rollback_locked(const history::HistoryWriteGuard& guard);
};

// Changes nothing on commit or rollback: flags and goals are rebuilt by history replay once
// the conversation has been cut back.
class NoopPreparedRewind final : public PreparedRewind {
 public:
  explicit NoopPreparedRewind(std::string domain) : domain_(std::move(domain)) {}
  std::string_view domain() const override { return domain_; }
  rt::Task<RewindResult> commit() override;
  rt::Task<RewindResult> rollback() override;

 private:
  std::string domain_;
};

using PreparedResult = std::expected<std::unique_ptr<PreparedRewind>, RewindError>;

class RewindObserver {
 public:
  virtual ~RewindObserver() = default;
  // "conversation", "notifications", "todos", "flags" or "goals".
  virtual std::string_view domain() const = 0;
  // Whether the domain follows the conversation when it is rewound; every domain does.
  virtual bool follows_conversation() const { return true; }
  // Reads current state and captures what a rollback needs; changes nothing. `index` addresses
  // an existing message of `messages`.
  virtual rt::Task<PreparedResult> prepare_rewind_to(MessageSnapshot messages, std::uint64_t index) = 0;
  // Prepares, then commits; the prepared rewind is dropped afterwards.
  rt::Task<RewindResult> rewind_to(MessageSnapshot messages, std::uint64_t index);
  // One line on the domain's state after a rewind to `index`.
  virtual rt::Task<std::string> describe_state_after(std::uint64_t index) = 0;
};

// The commit order: every other domain first (0), then "conversation" (1), then "notifications" (2).
int commit_priority(std::string_view domain);

// How many messages a rewind to `index` keeps: 0..index-1 and no image_reference of the
// target's prompt just before it when message `index` is a user message, else 0..index.
std::size_t kept_prefix_length(const std::vector<core::Message>& messages, std::size_t index);

}  // namespace ow::daemon::rewind
