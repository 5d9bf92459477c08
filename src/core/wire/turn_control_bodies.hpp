// Bodies of the turn control routes that act while a turn runs or between turns: taking back
// queued input, cancelling a turn, backgrounding the running tool, the local shell, and the
// notification auto-drain switch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/record/decl.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/state/pending_input.hpp"
#include "core/sync/client_operation.hpp"
#include "core/sync/sync_ids.hpp"

namespace ow::core {

// Only read by the daemon: its own clients dequeue without a body.
struct PendingTurnInputRequest {
  std::string content;
  std::optional<std::uint64_t> expected_queue_revision;
  std::optional<ClientOperationContextV1> operation_context;
  friend bool operator==(const PendingTurnInputRequest&, const PendingTurnInputRequest&) = default;
};
OW_RL_DECLARE(PendingTurnInputRequest);

// Published as a component schema only; no route sends it.
struct PendingTurnInputAccepted {
  PendingTurnInputItem item;
  std::uint64_t queue_revision = 0;
  friend bool operator==(const PendingTurnInputAccepted&, const PendingTurnInputAccepted&) = default;
};
OW_RL_DECLARE(PendingTurnInputAccepted);

struct QueueRevisionConflictResponse {
  std::string code = "queue_revision_conflict";
  std::string message;
  std::uint64_t expected_revision = 0;
  std::uint64_t current_revision = 0;
  static QueueRevisionConflictResponse make(std::uint64_t expected, std::uint64_t current);
  friend bool operator==(const QueueRevisionConflictResponse&, const QueueRevisionConflictResponse&) = default;
};
OW_RL_DECLARE(QueueRevisionConflictResponse);

// All fields absent means the same as no body: cancel the turn in flight.
struct TurnCancelRequest {
  std::optional<std::uint64_t> generation;
  std::optional<PromptId> prompt_id;
  std::optional<ClientOperationContextV1> operation_context;
  friend bool operator==(const TurnCancelRequest&, const TurnCancelRequest&) = default;
};
OW_RL_DECLARE(TurnCancelRequest);

struct TurnCancelAccepted {
  std::optional<PromptId> prompt_id;   // written as null when absent
  std::string status;   // "cancel_requested", "already_terminal" or, replayed, "operation_completed"
  std::optional<std::uint64_t> generation;
  std::optional<RevisionString> committed_cursor;
  std::optional<ClientOperationResultV1> operation_result;
  friend bool operator==(const TurnCancelAccepted&, const TurnCancelAccepted&) = default;
};
OW_RL_DECLARE(TurnCancelAccepted);

struct BackgroundToolAccepted {
  std::string status = "background_requested";
  friend bool operator==(const BackgroundToolAccepted&, const BackgroundToolAccepted&) = default;
};
OW_RL_DECLARE(BackgroundToolAccepted);

struct LocalShellRequest {
  std::string command;
  bool shared_with_agent = false;   // true: the `!!` mode, output persisted for the agent
  friend bool operator==(const LocalShellRequest&, const LocalShellRequest&) = default;
};
OW_RL_DECLARE(LocalShellRequest);

struct LocalShellResponse {
  std::string command;   // trimmed
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;   // null when killed by a signal
  bool shared_with_agent = false;
  friend bool operator==(const LocalShellResponse&, const LocalShellResponse&) = default;
};
OW_RL_DECLARE(LocalShellResponse);

// The output streams of a local shell command are cut to their last 4 KiB.
inline constexpr std::size_t kLocalShellTailBytes = 4096;
// stdout: decoded with invalid sequences replaced, then its last 4096 bytes, the cut moved
// forward to the next character boundary.
std::string local_shell_stdout_tail(std::string_view bytes);
// stderr: the last 4096 raw bytes, then decoded (a character split by the cut becomes U+FFFD).
std::string local_shell_stderr_tail(std::string_view bytes);

// A closed record: any key but `enabled` is refused.
struct NotificationAutodrainRequest {
  bool enabled = false;
  friend bool operator==(const NotificationAutodrainRequest&, const NotificationAutodrainRequest&) = default;
};
OW_RL_DECLARE(NotificationAutodrainRequest);

struct NotificationAutodrainResponse {
  bool enabled = false;
  bool config_default = true;
  friend bool operator==(const NotificationAutodrainResponse&, const NotificationAutodrainResponse&) = default;
};
OW_RL_DECLARE(NotificationAutodrainResponse);

}  // namespace ow::core
