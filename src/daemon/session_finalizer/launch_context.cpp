#include "daemon/session_finalizer/launch_context.hpp"

#include <algorithm>

namespace ow::daemon::session_finalizer {

history::HistoryTx SubagentLaunchContext::history_tx() const {
  history::HistoryTx tx(history::HistoryTarget{history::HistoryTarget::Session{sessions_dir, session_id}}, history);
  tx.estimate_cache = nullptr;
  return tx;
}

std::shared_ptr<SubagentNotificationQueue> InMemoryJobRegistry::subagent_notification_queue(
    const std::string& handle) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, queue] : jobs_) {
    if (id == handle) return queue;
  }
  return nullptr;
}

std::vector<JobSnapshot> InMemoryJobRegistry::snapshots() const {
  std::lock_guard lock(mutex_);
  std::vector<JobSnapshot> out;
  for (const auto& job : jobs_) out.push_back({job.first});
  return out;
}

std::shared_ptr<SubagentNotificationQueue> InMemoryJobRegistry::add_subagent(const std::string& handle) {
  auto queue = std::make_shared<SubagentNotificationQueue>();
  std::lock_guard lock(mutex_);
  jobs_.emplace_back(handle, queue);
  return queue;
}

void InMemoryJobRegistry::remove(const std::string& handle) {
  std::lock_guard lock(mutex_);
  std::erase_if(jobs_, [&](const auto& job) { return job.first == handle; });
}

void InMemoryBackoffProjection::clear(const std::string& handle) {
  std::lock_guard lock(mutex_);
  cleared_.push_back(handle);
}

std::vector<std::string> InMemoryBackoffProjection::cleared() const {
  std::lock_guard lock(mutex_);
  return cleared_;
}

rt::Task<std::expected<void, std::string>> InMemorySyncAuthority::append(core::SyncRecordKindV1 record) {
  std::lock_guard lock(mutex_);
  if (refusal_) co_return std::unexpected(*refusal_);
  records_.push_back(std::move(record));
  co_return std::expected<void, std::string>{};
}

void InMemorySyncAuthority::refuse(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(error);
}

std::vector<core::SyncRecordKindV1> InMemorySyncAuthority::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void RecordingHookDispatcher::dispatch_fire_and_forget(SubagentHookContext, SubagentStopInput input) {
  std::lock_guard lock(mutex_);
  fired_.push_back(std::move(input));
}

std::vector<SubagentStopInput> RecordingHookDispatcher::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

}  // namespace ow::daemon::session_finalizer
