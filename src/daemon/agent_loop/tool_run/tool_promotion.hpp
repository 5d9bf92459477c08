// Moving a running tool call into a background job: the name and label the job is registered
// under, the job body that waits for the tool's task and then reads its completion detail, and
// the hand-over to the session's job registry that answers the model in the tool's place.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "daemon/agent_loop/tool_run/running_tool_call.hpp"

namespace ow::daemon::jobs {
class JobRegistry;
}

namespace ow::daemon::agent_loop::tool_run {

inline constexpr std::size_t kPromotedCommandLimit = 4096;
inline constexpr std::string_view kJobLimitReachedText = "job limit reached; tool execution aborted";
inline constexpr std::string_view kToolPanickedText = "tool execution panicked";

struct PromotionIdentity {
  std::string tool;
  std::optional<std::string> label;
  bool is_flow = false;
  friend bool operator==(const PromotionIdentity&, const PromotionIdentity&) = default;
};

// tool_flow: its "name" text, else "flow"; the shell tools: a valid "name" label, else the
// slug of "command", else none; any other tool: no label.
PromotionIdentity promotion_identity(std::string_view tool_name, const boost::json::value& input);

// The session's job registry behind the promotion seam.
class JobRegistryPromotions final : public PromotionJobRegistry {
 public:
  explicit JobRegistryPromotions(std::shared_ptr<jobs::JobRegistry> registry) : registry_(std::move(registry)) {}
  std::expected<std::string, core::ToolError> register_background_job_request(core::BackgroundJobRequest request) override;
  std::vector<core::JobSnapshot> snapshots() const override;
  std::optional<core::ToolOutput> job_output(const std::string& id) const override;

 private:
  std::shared_ptr<jobs::JobRegistry> registry_;
};

// The services' registry, else the runner's, else the application state's; null without any.
std::shared_ptr<PromotionJobRegistry> promotion_registry_for(const TurnRunner& runner, const ToolRunServices* services);

// The tool's task as a job owns it: dropped before the task ended (the job was cancelled, or
// never admitted), it aborts the task, so a job that is gone never leaves its tool running.
class ToolTaskHandover {
 public:
  ToolTaskHandover(rt::JoinHandle<core::ToolOutput> task, std::shared_ptr<core::CompletionDetail> detail,
                   std::shared_ptr<ExecuteToolSpan> span)
      : task_(std::move(task)), detail_(std::move(detail)), span_(std::move(span)) {}
  ToolTaskHandover(ToolTaskHandover&&) noexcept = default;
  ToolTaskHandover& operator=(ToolTaskHandover&&) = delete;
  ToolTaskHandover(const ToolTaskHandover&) = delete;
  ~ToolTaskHandover() {
    if (task_.valid() && !joined_) task_.abort();
  }

  // The tool's output ("tool execution panicked" after a panic) and the completion detail it
  // left, read only once the task has ended.
  friend rt::Task<core::BackgroundJobOutput> background_tool_job(ToolTaskHandover handover);

 private:
  rt::JoinHandle<core::ToolOutput> task_;
  std::shared_ptr<core::CompletionDetail> detail_;
  std::shared_ptr<ExecuteToolSpan> span_;   // kept open for as long as the job runs
  bool joined_ = false;
};

// The future the registry drives for a promoted call.
rt::Task<core::BackgroundJobOutput> background_tool_job(ToolTaskHandover handover);

// Registers the running call as a job and answers "tool promoted to background job <id>";
// at the job limit the tool's task is aborted and the answer is the job-limit error. Never
// ends the turn.
rt::Task<core::ToolOutput> promote_tool_to_background(RunningToolCall call, PromotionIdentity identity,
                                                      ToolRunServices* services);

}  // namespace ow::daemon::agent_loop::tool_run
