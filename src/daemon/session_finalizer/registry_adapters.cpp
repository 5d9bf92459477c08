#include "daemon/session_finalizer/registry_adapters.hpp"

namespace ow::daemon::session_finalizer {

std::shared_ptr<SubagentNotificationQueue> RegistryJobView::subagent_notification_queue(
    const std::string& handle) const {
  return registry_->subagent_notification_queue(handle);
}

std::vector<JobSnapshot> RegistryJobView::snapshots() const {
  std::vector<JobSnapshot> out;
  for (const core::JobSnapshot& s : registry_->snapshots()) out.push_back({s.handle});
  return out;
}

rt::Task<std::expected<void, std::string>> AuthoritySyncView::append(core::SyncRecordKindV1 record) {
  auto appended = co_await authority_->append(std::move(record));
  if (!appended) co_return std::unexpected(appended.error().display());
  co_return std::expected<void, std::string>{};
}

}  // namespace ow::daemon::session_finalizer
