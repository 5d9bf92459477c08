#include "providers/copilot/turn_pending.hpp"

#include "base/log/log.hpp"
#include "providers/copilot/errors.hpp"
#include "rt/timeout.hpp"

namespace ow::providers::copilot {

ProviderError map_copilot_error(const ow::copilot::CopilotError& error, const ow::copilot::AttemptRecord*) {
  return map_copilot_error(error);
}

Task<void> warn_if_teardown_unclean(ow::copilot::TeardownWatch watch) {
  auto waiting = rt::timeout(std::chrono::seconds(30), ow::copilot::await_teardown(std::move(watch)));
  auto report = co_await std::move(waiting);
  if (!report) {
    OW_LOG_WARN(kProviderLogTarget, "Copilot session teardown observation timed out");
  } else if (auto failures = report->ensure_clean()) {
    OW_LOG_WARN(kProviderLogTarget, "Copilot session teardown was not clean", {"failures", *failures});
  }
}

}  // namespace ow::providers::copilot

#include <random>

namespace ow::providers::copilot {

std::expected<PendingPreparedTurn, ProviderError> pending_prepare_turn(const TurnRequest& request) {
  PendingPreparedTurn turn;
  for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it)
    if (const auto* user = std::get_if<core::Message::User>(&it->value)) {
      turn.trigger_input = ow::copilot::InferenceInput::prompt(user->content);
      break;
    }
  if (!turn.trigger_input) return std::unexpected(typed_error("copilot_trigger_input_unavailable", "no prompt"));
  return turn;
}

std::expected<std::shared_ptr<const std::filesystem::path>, ProviderError> pending_working_directory() {
  auto path = std::filesystem::temp_directory_path() / ("ostrawind-copilot-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directory(path);
  return std::make_shared<const std::filesystem::path>(path);
}

}  // namespace ow::providers::copilot
