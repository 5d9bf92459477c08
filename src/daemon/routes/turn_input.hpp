// The turn-input routes' shared error and the queued input they act on: DELETE
// /turn/input/newest takes back the newest queued prompt (optionally as a correlated operation
// with a compare-and-swap on the queue revision), and `queued_contexts` is what the prompt route
// keeps of the hooks' contexts when it queues a prompt.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/state/pending_input.hpp"
#include "core/sync/client_operation.hpp"
#include "core/sync/protocol_error.hpp"
#include "core/wire/turn_control_bodies.hpp"
#include "daemon/pending_turn_input/pending_turn_input.hpp"
#include "daemon/routes/prompt_hooks.hpp"
#include "httpd/message.hpp"

namespace ow::daemon::sync {
struct SyncAuthorityError;
}

namespace ow::daemon::routes {

struct TurnInputError {
  struct StaleTarget {
    std::optional<std::uint64_t> requested_generation;
    std::optional<core::PromptId> requested_prompt_id;
    std::string committed_cursor;
  };
  struct NoTurnInFlight {};
  struct NoPendingTurnInput {};
  struct NoBackgroundableTool {};
  // "turn_slot", "pending_turn_input" or "active_backgroundable_tool".
  struct StateUnavailable {
    std::string lock;
  };
  struct SyncCommitFailed {
    std::string text;
  };
  struct ClientProtocol {
    core::ClientProtocolError error;
  };
  struct ReplayedFailure {
    int status = 500;
    std::string code;
    std::string text;
  };
  struct QueueRevisionConflict {
    std::uint64_t expected = 0;
    std::uint64_t current = 0;
  };
  std::variant<StaleTarget, NoTurnInFlight, NoPendingTurnInput, NoBackgroundableTool, StateUnavailable,
               SyncCommitFailed, ClientProtocol, ReplayedFailure, QueueRevisionConflict>
      v;

  // A sync record that could not be committed: SyncCommitFailed with the authority's text.
  static TurnInputError from(const sync::SyncAuthorityError& error);

  int status() const;
  httpd::Response response() const;
};

// The allowed hooks' contexts that are not blank, trimmed, in hook order.
std::vector<pending_turn_input::QueuedPromptContext> queued_contexts(const std::vector<HookRun>& runs);

// Lowercase hex BLAKE3 of {operation, expected_queue_revision, command: "dequeue_newest"},
// absent values written as null.
std::expected<std::string, TurnInputError> dequeue_operation_digest(const core::PendingTurnInputRequest& request);

// The answer a stored dequeue result gives (the first request's success and every repetition).
httpd::Response replay_dequeue_result(const core::ClientOperationResultV1& stored);

}  // namespace ow::daemon::routes
