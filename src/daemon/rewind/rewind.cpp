#include "base/try.hpp"
#include "daemon/rewind/rewind.hpp"

#include <variant>

namespace ow::daemon::rewind {

std::string RewindError::display() const {
  if (kind == Kind::io) return "rewind I/O error: " + text;
  if (kind == Kind::other) return "rewind error: " + text;
  return text;
}

RewindResult PreparedRewind::set_commit_appendix(core::Message) {
  return std::unexpected(
      RewindError::other("rewind domain " + std::string(domain()) + " cannot carry a commit appendix"));
}

rt::Task<RewindResult> PreparedRewind::commit_locked(const history::HistoryWriteGuard&) { return commit(); }
rt::Task<RewindResult> PreparedRewind::rollback_locked(const history::HistoryWriteGuard&) { return rollback(); }

rt::Task<RewindResult> NoopPreparedRewind::commit() { co_return RewindResult{}; }
rt::Task<RewindResult> NoopPreparedRewind::rollback() { co_return RewindResult{}; }

rt::Task<RewindResult> RewindObserver::rewind_to(MessageSnapshot messages, std::uint64_t index) {
  OW_CO_TRY(auto prepared, co_await prepare_rewind_to(std::move(messages), index));
  std::unique_ptr<PreparedRewind> rewind = std::move(prepared);
  co_return co_await rewind->commit();
}

int commit_priority(std::string_view domain) {
  if (domain == "conversation") return 1;
  if (domain == "notifications") return 2;
  return 0;
}

std::size_t kept_prefix_length(const std::vector<core::Message>& messages, std::size_t index) {
  const auto* user = std::get_if<core::Message::User>(&messages.at(index).value);
  if (!user) return index + 1;
  std::size_t kept = index;
  while (kept > 0) {
    const auto* image = std::get_if<core::Message::ImageReference>(&messages[kept - 1].value);
    if (!image || image->prompt_id != user->prompt_id) break;
    --kept;
  }
  return kept;
}

}  // namespace ow::daemon::rewind
