// The end of a sub-agent job turned into durable and visible facts, at most once per handle and
// always in one order: the subagent_complete record in the session log, the in-memory history,
// the completion notification, three sync records, the subagent_completed event and the
// subagent_stop hook. The durable append is the point of no return: when it fails nothing else
// happens, so no client, hook or model sees a completion the history does not hold.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/goal/notification.hpp"
#include "core/message/message.hpp"
#include "daemon/jobs/subagent_finalizer.hpp"
#include "daemon/session_finalizer/launch_context.hpp"
#include "rt/task.hpp"

namespace ow::daemon::session_finalizer {

// The interface and its record belong to the job registry, which runs the finalizer.
using jobs::FinalizeArgs;
using jobs::FinalReport;
using jobs::SubagentFinalizer;

class SubagentFinalizerImpl final : public SubagentFinalizer {
 public:
  explicit SubagentFinalizerImpl(SubagentLaunchContext context) : context_(std::move(context)) {}
  rt::Task<void> finalize(FinalizeArgs args) override;

 private:
  rt::Task<bool> deliver(FinalizeArgs args, std::filesystem::path session_dir, core::Notification notification);
  rt::Task<void> publish(std::string handle);

  SubagentLaunchContext context_;
  std::mutex finalized_mutex_;
  std::set<std::string> finalized_;   // only grows
};

// "Guidance: if the failure looks transient ..." appended to failures that may be retried.
extern const std::string_view kRetryGuidance;

// The report text when accepted, else the outcome's message, else "subagent completed with {kind}".
std::string completion_base_text(const std::optional<FinalReport>& report, const core::SubagentOutcome& outcome);
std::string completion_result_summary(const std::string& handle, const std::string& base, core::SubagentResultKind kind);
// Without an outcome message there is no detail; otherwise a JSON object (subagent_type,
// message, and guidance for a failure that may be retried).
std::optional<std::string> completion_notification_detail(const std::string& subagent_type,
                                                          const core::SubagentOutcome& outcome);

}  // namespace ow::daemon::session_finalizer
