#include "daemon/routes/turn_input.hpp"

#include <boost/json.hpp>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/record/api.hpp"
#include "core/options/text_quote.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/routes/protocol_error_response.hpp"
#include "daemon/sync/authority_types.hpp"

namespace ow::daemon::routes {
namespace {

httpd::Response error_body(int status, std::string code, std::string message) {
  return httpd::Response::json(status, rl::to_json(core::ErrorBody{std::move(code), std::move(message), std::nullopt}));
}

std::string shown_turn_input(const std::optional<std::uint64_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }
std::string shown_turn_input(const std::optional<core::PromptId>& v) { return v ? "Some(" + v->to_string() + ")" : "None"; }

// An unsigned integer member of a stored detail, or nothing.
std::optional<std::uint64_t> unsigned_member(const boost::json::object& detail, std::string_view key) {
  const boost::json::value* v = detail.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

TurnInputError internal_protocol(std::string text) {
  return TurnInputError{TurnInputError::ClientProtocol{core::ClientProtocolError::internal(std::move(text))}};
}

}  // namespace

TurnInputError TurnInputError::from(const sync::SyncAuthorityError& error) {
  return TurnInputError{SyncCommitFailed{error.display()}};
}

int TurnInputError::status() const {
  using E = TurnInputError;
  return std::visit(
      [](const auto& e) -> int {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::StateUnavailable> || std::is_same_v<T, E::SyncCommitFailed>) {
          return 500;
        } else if constexpr (std::is_same_v<T, E::ClientProtocol>) {
          return e.error.http_status();
        } else if constexpr (std::is_same_v<T, E::ReplayedFailure>) {
          return e.status;
        } else {
          return 409;
        }
      },
      v);
}

httpd::Response TurnInputError::response() const {
  using E = TurnInputError;
  return std::visit(
      [](const auto& e) -> httpd::Response {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::StaleTarget>) {
          return error_body(409, "stale_target",
                            "cancel target is stale (requested_generation=" + shown_turn_input(e.requested_generation) +
                                ", requested_prompt_id=" + shown_turn_input(e.requested_prompt_id) + "); committed cursor " +
                                e.committed_cursor);
        } else if constexpr (std::is_same_v<T, E::NoTurnInFlight>) {
          return error_body(409, "no_turn_in_flight", "no turn is in flight");
        } else if constexpr (std::is_same_v<T, E::NoPendingTurnInput>) {
          return error_body(409, "no_pending_turn_input", "no pending turn input is queued");
        } else if constexpr (std::is_same_v<T, E::NoBackgroundableTool>) {
          return error_body(409, "no_backgroundable_tool", "no backgroundable tool is currently executing");
        } else if constexpr (std::is_same_v<T, E::StateUnavailable>) {
          return error_body(500, "state_unavailable", e.lock + " lock poisoned");
        } else if constexpr (std::is_same_v<T, E::SyncCommitFailed>) {
          return error_body(500, "sync_commit_failed", e.text);
        } else if constexpr (std::is_same_v<T, E::ClientProtocol>) {
          return client_protocol_error_response(e.error);
        } else if constexpr (std::is_same_v<T, E::ReplayedFailure>) {
          return error_body(e.status, e.code, e.text);
        } else {
          return httpd::Response::json(409, rl::to_json(core::QueueRevisionConflictResponse::make(e.expected, e.current)));
        }
      },
      v);
}

std::vector<pending_turn_input::QueuedPromptContext> queued_contexts(const std::vector<HookRun>& runs) {
  std::vector<pending_turn_input::QueuedPromptContext> out;
  for (const HookRun& run : runs) {
    if (run.output.outcome != core::HookOutcome::allowed || !run.output.additional_context) continue;
    const std::string_view trimmed = core::trim_unicode_whitespace(*run.output.additional_context);
    if (trimmed.empty()) continue;
    out.push_back({run.name, std::string(trimmed)});
  }
  return out;
}

std::expected<std::string, TurnInputError> dequeue_operation_digest(const core::PendingTurnInputRequest& request) {
  boost::json::object document;
  if (request.operation_context) {
    document["operation"] = request.operation_context->operation.to_string();
  } else {
    document["operation"] = nullptr;
  }
  if (request.expected_queue_revision) {
    document["expected_queue_revision"] = *request.expected_queue_revision;
  } else {
    document["expected_queue_revision"] = nullptr;
  }
  document["command"] = "dequeue_newest";
  return base::hex_encode(base::blake3(boost::json::serialize(document)));
}

httpd::Response replay_dequeue_result(const core::ClientOperationResultV1& stored) {
  const auto status = stored.status.known();
  const bool failed = status && *status == core::KnownClientOperationStatus::failed;
  if (failed) {
    if (!stored.error) return internal_protocol("dequeue operation failure missing error body").response();
    const core::ClientProtocolErrorBody& error = *stored.error;
    if (error.code == "queue_revision_conflict" && error.detail && error.detail->is_object()) {
      const boost::json::object& detail = error.detail->as_object();
      const auto expected = unsigned_member(detail, "expected_revision");
      const auto current = unsigned_member(detail, "current_revision");
      if (expected && current) return TurnInputError{TurnInputError::QueueRevisionConflict{*expected, *current}}.response();
    }
    const int code_status = error.code == "no_pending_turn_input" ? 409 : 500;
    return TurnInputError{TurnInputError::ReplayedFailure{code_status, error.code, error.message}}.response();
  }
  if (!stored.outcome) return internal_protocol("dequeue operation result missing snapshot").response();
  auto snapshot = rl::try_from_value<core::PendingTurnInputSnapshot>(*stored.outcome);
  if (!snapshot)
    return TurnInputError{TurnInputError::SyncCommitFailed{"dequeue result deserialization failed: " + snapshot.error().display()}}
        .response();
  return httpd::Response::json(200, rl::to_json(*snapshot));
}

}  // namespace ow::daemon::routes
