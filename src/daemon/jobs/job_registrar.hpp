// The registrar a tool call promotes its job through: registration with the call's sub-agent
// as owner, then a job_promoted event and, for the main session, a jobs_changed sync record.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/tool/tool_context.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/sync/sync_authority.hpp"

namespace ow::daemon::jobs {

class JobRegistryRegistrar final : public core::BackgroundJobRegistrar {
 public:
  JobRegistryRegistrar(std::shared_ptr<JobRegistry> registry, std::optional<std::string> subagent_handle,
                       std::optional<EventSender> events, std::shared_ptr<sync::SyncAuthority> sync_authority)
      : registry_(std::move(registry)),
        subagent_handle_(std::move(subagent_handle)),
        events_(std::move(events)),
        sync_authority_(std::move(sync_authority)) {}

  rt::Task<std::expected<std::string, core::ToolError>> register_background_job(core::BackgroundJobRequest request) override;

 private:
  std::shared_ptr<JobRegistry> registry_;
  std::optional<std::string> subagent_handle_;
  std::optional<EventSender> events_;
  std::shared_ptr<sync::SyncAuthority> sync_authority_;
};

}  // namespace ow::daemon::jobs
