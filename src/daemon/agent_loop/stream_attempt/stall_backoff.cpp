#include "daemon/agent_loop/stream_attempt/stall_backoff.hpp"

#include "base/log/log.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kStallBackoffTarget = "ostrawind_daemon::agent_loop::assistant_response";

}  // namespace

rt::Task<BackoffEnd> stall_backoff_wait(LoopDuration delay, std::shared_ptr<turn_runner::TurnRunner> runner,
                                        std::uint32_t attempt, std::optional<std::string> interruption) {
  const std::uint64_t delay_ms = delay.as_millis();
  OW_LOG_INFO(kStallBackoffTarget, "retrying after idle stall with exponential backoff",
              {"event", "provider.stream.idle_timeout_retry"}, {"session_id", runner->identity.session_id.as_str()},
              {"prompt_id", runner->identity.prompt_id.to_string()},
              {"subagent_handle", runner->identity.subagent_handle.value_or("")}, {"model", runner->model.model.name},
              {"provider", runner->model.model.provider}, {"attempt", attempt}, {"max_attempts", kIdleStallMaxAttempts},
              {"delay_ms", delay_ms});
  BackoffAnnouncement announcement{attempt, kIdleStallMaxAttempts, delay_ms, "stream_idle_timeout",
                                   "stream_idle_timeout: provider stream idle timeout"};
  if (interruption) announcement = {attempt, kIdleStallMaxAttempts, delay_ms, "stream_interrupted",
                                    "stream_interrupted: " + *interruption};
  co_return co_await announce_and_wait(std::move(runner), std::move(announcement), delay.to_runtime());
}

}  // namespace ow::daemon::agent_loop
