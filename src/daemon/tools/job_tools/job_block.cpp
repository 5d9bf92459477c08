#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/record/api.hpp"
#include "base/text_space.hpp"
#include "daemon/tools/job_tools/job_tools.hpp"
#include "rt/time.hpp"

namespace ow::daemon::tools {

namespace {

constexpr std::string_view kJobBlockToolName = "job_block";
constexpr std::string_view kNotAdmitted =
    "invalid job_block input: job_id is required and wait_seconds must be less than timeout_seconds";

std::optional<JobBlockInput> admitted_input(const boost::json::value& input) {
  auto read = rl::try_from_value<JobBlockInput>(input);
  if (!read) return std::nullopt;
  if (base::is_ascii_blank(read->job_id) || read->wait_seconds == 0 || read->wait_seconds >= read->timeout_seconds) {
    return std::nullopt;
  }
  return std::move(*read);
}

// now + seconds, held at the clock's end.
rt::Instant wait_deadline(rt::Instant now, std::uint64_t seconds) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(rt::Instant::max() - now).count();
  if (seconds >= static_cast<std::uint64_t>(room)) return rt::Instant::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

}  // namespace

std::optional<std::uint64_t> admitted_wait_seconds(const boost::json::value& input) {
  std::optional<JobBlockInput> admitted = admitted_input(input);
  if (!admitted) return std::nullopt;
  return admitted->wait_seconds;
}

rt::Task<core::ToolDefinition> JobBlockTool::definition() const {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","additionalProperties":false,"properties":{)"
      R"("job_id":{"type":"string","description":"The ID of the job to wait for."},)"
      R"("wait_seconds":{"type":"integer","minimum":1,"description":"How long this tool should wait for the job to )"
      R"(finish."},)"
      R"("timeout_seconds":{"type":"integer","minimum":2,"description":"Outer tool timeout. Must be greater than )"
      R"(wait_seconds."}},)"
      R"("required":["job_id","wait_seconds","timeout_seconds"]})");
  co_return core::ToolDefinition{std::string(kJobBlockToolName),
                                 "Wait for a background job to finish, requiring wait_seconds to be less than "
                                 "timeout_seconds.",
                                 schema, std::nullopt, core::builtin_tool_examples(kJobBlockToolName)};
}

rt::Task<core::ToolOutput> JobBlockTool::execute(boost::json::value input, const core::ToolContext& context) const {
  std::optional<JobBlockInput> admitted = admitted_input(input);
  if (!admitted) co_return core::ToolOutput::error(std::string(kNotAdmitted));
  const std::string job_id = admitted->job_id;   // as given: trimming only decides admission
  const std::uint64_t wait_seconds = admitted->wait_seconds;
  std::shared_ptr<core::JobManager> jobs = context.job_manager;

  rt::Clock& clock = rt::current_clock();
  const rt::Instant deadline = wait_deadline(clock.now(), wait_seconds);
  std::optional<core::JobStatus> status;
  for (;;) {
    status.reset();
    if (jobs) status = co_await jobs->job_status(job_id);
    if (!status) co_return core::ToolOutput::error(fmt::format("job '{}' not found", job_id));
    if (status->is_terminal()) break;
    const rt::Instant now = clock.now();
    if (now >= deadline) {
      co_return core::ToolOutput::success(
          fmt::format("job {} is still running after waiting {}s", job_id, wait_seconds));
    }
    const rt::Duration pause = std::min<rt::Duration>(deadline - now, kJobBlockPollInterval);
    co_await rt::sleep(clock, pause);
  }

  co_await jobs->mark_terminal_delivered(job_id, *status);
  if (const auto* completed = std::get_if<core::JobStatus::Completed>(&status->v)) {
    std::string text = co_await job_completion_text(jobs, job_id, *completed);
    co_return core::ToolOutput::success(std::move(text));
  }
  if (const auto* failed = std::get_if<core::JobStatus::Failed>(&status->v)) {
    std::string text = fmt::format("job {} failed: {}", job_id, failed->error);
    const std::string output = job_output_text(*jobs, job_id);
    if (!output.empty()) text.append("\n\n").append(output);
    co_return core::ToolOutput::error(std::move(text));
  }
  co_return core::ToolOutput::success(fmt::format("job {} was cancelled", job_id));
}

}  // namespace ow::daemon::tools
