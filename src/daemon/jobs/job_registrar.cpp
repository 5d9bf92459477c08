#include "daemon/jobs/job_registrar.hpp"

#include "base/log/log.hpp"

namespace ow::daemon::jobs {

rt::Task<std::expected<std::string, core::ToolError>> JobRegistryRegistrar::register_background_job(
    core::BackgroundJobRequest request) {
  request.owner = subagent_handle_;
  auto handle = registry_->register_background_job_request(std::move(request));
  if (!handle) co_return handle;
  if (events_) {
    core::DaemonEvent promoted(core::DaemonEvent::JobPromoted{*handle, subagent_handle_});
    (void)co_await events_->send(std::move(promoted));  // a closed channel drops it
  }
  if (!subagent_handle_ && sync_authority_) {
    const std::vector<core::JobSnapshot> snapshots = registry_->snapshots();
    core::SyncRecordKindV1 record{core::SyncRecordKindV1::JobsChanged{snapshots.size()}};
    auto appended = co_await sync_authority_->append(std::move(record));
    if (!appended) {
      OW_LOG_WARN("ostrawind_daemon::job_registry", "shell job registration committed but sync publication failed",
                  {"error", appended.error().display()});
    }
  }
  co_return handle;
}

}  // namespace ow::daemon::jobs
