#include "daemon/routes/prompt_error.hpp"

#include "base/record/api.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/routes/protocol_error_response.hpp"

namespace ow::daemon::routes {
namespace {

httpd::Response error_body(int status, std::string code, std::string message) {
  return httpd::Response::json(status, rl::to_json(core::ErrorBody{std::move(code), std::move(message), std::nullopt}));
}

httpd::Response stored_failure(const core::ClientOperationResultV1& result) {
  if (!result.error) return error_body(500, "operation_failed", "correlated prompt operation failed");
  const int status = result.error->code == "pre_user_prompt_denied" ? 422 : 500;
  return error_body(status, result.error->code, result.error->message);
}

}  // namespace

httpd::Response prompt_error_response(const PromptError& error) {
  using E = PromptError;
  return std::visit(
      [](const auto& e) -> httpd::Response {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::DurableStateInconsistent>) {
          return error_body(503, std::string(history::DurableStateError::kCode),
                            std::string(history::DurableStateError::kMessage));
        } else if constexpr (std::is_same_v<T, E::InvalidActiveFacet>) {
          return error_body(422, "invalid_active_facet", "active facet '" + e.facet + "' is not registered");
        } else if constexpr (std::is_same_v<T, E::PreUserPromptDenied>) {
          return httpd::Response::json(422, rl::to_json(e.body));
        } else if constexpr (std::is_same_v<T, E::Resolution>) {
          return error_body(422, std::string(e.error.code()), e.error.display());
        } else if constexpr (std::is_same_v<T, E::EmptyPromptContent>) {
          return error_body(422, "empty_prompt_content", "prompt content is empty or all whitespace");
        } else if constexpr (std::is_same_v<T, E::UnsupportedBusyCommand>) {
          return error_body(409, "unsupported_busy_command", "slash commands cannot be queued while a turn is running");
        } else if constexpr (std::is_same_v<T, E::TurnInputQueueFull>) {
          return error_body(409, "turn_input_queue_full", "pending input queue is full");
        } else if constexpr (std::is_same_v<T, E::ClientProtocol>) {
          return client_protocol_error_response(e.error);
        } else if constexpr (std::is_same_v<T, E::StoredFailure>) {
          return stored_failure(e.result);
        } else {
          static_assert(std::is_same_v<T, E::Internal>);
          return error_body(500, "internal_error", e.message);
        }
      },
      error.v);
}

}  // namespace ow::daemon::routes
