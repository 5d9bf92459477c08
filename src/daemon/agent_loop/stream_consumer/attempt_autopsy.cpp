#include "daemon/agent_loop/stream_consumer/attempt_autopsy.hpp"

#include <chrono>

#include "base/log/log.hpp"
#include "daemon/agent_loop/stream_consumer/stream_types.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kAttemptAutopsyTarget = "ostrawind_daemon::agent_loop::provider_autopsy";

std::uint64_t millis_since(rt::Instant start) {
  const auto elapsed = rt::current_clock().now() - start;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

std::shared_ptr<const AttemptAutopsy> attempt_autopsy_for(const config::DaemonConfig* daemon,
                                                          const providers::TurnRequest& request,
                                                          std::optional<providers::ProviderRequestDiagnostics> request_size) {
  if (daemon == nullptr || !daemon->logging.provider_autopsy) return nullptr;
  auto out = std::make_shared<AttemptAutopsy>();
  out->request = autopsy::build_request_metadata(request);
  out->request_size = std::move(request_size);
  return out;
}

namespace {

std::optional<autopsy::ProviderAutopsyArtifact> attempt_artifact(const turn_runner::TurnRunner& runner,
                                                                 const std::shared_ptr<const AttemptAutopsy>& autopsy,
                                                                 core::ProviderError error, autopsy::AutopsyStage stage,
                                                                 const StreamAccumulators* accumulators,
                                                                 rt::Instant attempt_start) {
  if (!autopsy || runner.identity.sessions_root.empty()) return std::nullopt;
  autopsy::ProviderAutopsyInput input;
  input.request_metadata = autopsy->request;
  input.request_size = autopsy->request_size;
  input.error = std::move(error);
  input.session_id = runner.identity.session_id;
  input.subagent_handle = runner.identity.subagent_handle;
  input.model = {runner.model.model.name, runner.model.model.provider, runner.model.model.provider_name};
  input.prompt_id = runner.identity.prompt_id;
  input.origin = autopsy::AutopsyOrigin::agent_loop;
  input.stage = stage;
  if (accumulators != nullptr) {
    input.partial_response = autopsy::build_partial_response(accumulators->chunk_count, accumulators->open_blocks,
                                                             accumulators->started_blocks, millis_since(attempt_start));
    input.response_id = accumulators->response_id;
    input.reasoning_only = accumulators->only_provider_private_content();
  }
  return autopsy::build_artifact(std::move(input));
}

void log_failed_write(const turn_runner::TurnRunner& runner, const autopsy::AutopsyWriteError& error,
                      autopsy::AutopsyStage stage) {
  OW_LOG_WARN(kAttemptAutopsyTarget, "failed to write provider autopsy", {"err", error.display()},
              {"session_id", runner.identity.session_id.as_str()}, {"prompt_id", runner.identity.prompt_id.to_string()},
              {"stage", autopsy::as_str(stage)});
}

}  // namespace

rt::Task<void> write_attempt_autopsy(std::shared_ptr<turn_runner::TurnRunner> runner,
                                     std::shared_ptr<const AttemptAutopsy> autopsy, core::ProviderError error,
                                     autopsy::AutopsyStage stage, const StreamAccumulators* accumulators,
                                     rt::Instant attempt_start) {
  std::optional<autopsy::ProviderAutopsyArtifact> artifact =
      attempt_artifact(*runner, autopsy, std::move(error), stage, accumulators, attempt_start);
  if (!artifact) co_return;
  auto written = co_await autopsy::write_autopsy_blocking(runner->identity.sessions_root, runner->identity.session_id,
                                                          std::move(*artifact));
  if (!written) log_failed_write(*runner, written.error(), stage);
}

void write_attempt_autopsy_now(const turn_runner::TurnRunner& runner, const std::shared_ptr<const AttemptAutopsy>& autopsy,
                               core::ProviderError error, autopsy::AutopsyStage stage,
                               const StreamAccumulators* accumulators, rt::Instant attempt_start) {
  std::optional<autopsy::ProviderAutopsyArtifact> artifact =
      attempt_artifact(runner, autopsy, std::move(error), stage, accumulators, attempt_start);
  if (!artifact) return;
  auto written = autopsy::write_autopsy(runner.identity.sessions_root, runner.identity.session_id, *artifact);
  if (!written) log_failed_write(runner, written.error(), stage);
}

}  // namespace ow::daemon::agent_loop
