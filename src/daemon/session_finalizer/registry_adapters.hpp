// The finalizer's narrow interfaces over the daemon's landed services: the session's job
// registry and its sync authority.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/jobs/job_registry.hpp"
#include "daemon/session_finalizer/launch_context.hpp"
#include "daemon/sync/sync_authority.hpp"

namespace ow::daemon::session_finalizer {

// Each live sub-agent's queue is kept in its job entry; the view hands on the registry's.
class RegistryJobView final : public JobRegistry {
 public:
  explicit RegistryJobView(std::shared_ptr<jobs::JobRegistry> registry) : registry_(std::move(registry)) {}
  std::shared_ptr<SubagentNotificationQueue> subagent_notification_queue(const std::string& handle) const override;
  std::vector<JobSnapshot> snapshots() const override;

 private:
  std::shared_ptr<jobs::JobRegistry> registry_;
};

// The authority's errors become their display text; the committed record is not needed here.
class AuthoritySyncView final : public SyncAuthority {
 public:
  explicit AuthoritySyncView(std::shared_ptr<sync::SyncAuthority> authority) : authority_(std::move(authority)) {}
  rt::Task<std::expected<void, std::string>> append(core::SyncRecordKindV1 record) override;

 private:
  std::shared_ptr<sync::SyncAuthority> authority_;
};

}  // namespace ow::daemon::session_finalizer
