// Field tables of the queued input, turn control, local shell and auto-drain bodies.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/wire/turn_control_bodies.hpp"

namespace ow::core {

OW_RL_DEFINE(PendingTurnInputRequest,
  record<PendingTurnInputRequest>("PendingTurnInputRequest",
    field<&PendingTurnInputRequest::content>("content"),
    field<&PendingTurnInputRequest::expected_queue_revision>("expected_queue_revision",
      doc("Optional compare-and-swap revision for queued-input mutations.")),
    field<&PendingTurnInputRequest::operation_context>("operation_context",
      doc("Reserved for correlated queued-input mutations."))))

OW_RL_DEFINE(PendingTurnInputAccepted,
  record<PendingTurnInputAccepted>("PendingTurnInputAccepted",
    field<&PendingTurnInputAccepted::item>("item"),
    field<&PendingTurnInputAccepted::queue_revision>("queue_revision")))

OW_RL_DEFINE(QueueRevisionConflictResponse,
  record<QueueRevisionConflictResponse>("QueueRevisionConflictResponse",
    doc("Typed conflict returned when a dequeue request carries a stale queue revision."),
    field<&QueueRevisionConflictResponse::code>("code"),
    field<&QueueRevisionConflictResponse::message>("message"),
    field<&QueueRevisionConflictResponse::expected_revision>("expected_revision"),
    field<&QueueRevisionConflictResponse::current_revision>("current_revision")))

OW_RL_DEFINE(TurnCancelRequest,
  record<TurnCancelRequest>("TurnCancelRequest",
    doc("Optional target and operation context for `POST /turn/cancel`.\n\n"
        "Legacy callers may omit the body. Correlated callers must reuse this exact\n"
        "target and operation context when retrying; the daemon never retargets a\n"
        "cancellation to a later turn."),
    field<&TurnCancelRequest::generation>("generation"),
    field<&TurnCancelRequest::prompt_id>("prompt_id"),
    field<&TurnCancelRequest::operation_context>("operation_context")))

OW_RL_DEFINE(TurnCancelAccepted,
  record<TurnCancelAccepted>("TurnCancelAccepted",
    field<&TurnCancelAccepted::prompt_id>("prompt_id", null_when_absent),
    field<&TurnCancelAccepted::status>("status"),
    field<&TurnCancelAccepted::generation>("generation"),
    field<&TurnCancelAccepted::committed_cursor>("committed_cursor"),
    field<&TurnCancelAccepted::operation_result>("operation_result")))

OW_RL_DEFINE(BackgroundToolAccepted,
  record<BackgroundToolAccepted>("BackgroundToolAccepted",
    doc("Body of the 202 response from `POST /turn/background-current-tool`."),
    field<&BackgroundToolAccepted::status>("status")))

OW_RL_DEFINE(LocalShellRequest,
  record<LocalShellRequest>("LocalShellRequest",
    doc("Request body for `POST /local-shell`."),
    field<&LocalShellRequest::command>("command", doc("Shell command to execute. Must be non-empty.")),
    field<&LocalShellRequest::shared_with_agent>("shared_with_agent",
      doc("`false` (`!` mode): run the command and persist nothing to durable history.\n"
          "`true` (`!!` mode): persist the output as a local-command message plus a\n"
          "system reminder so the agent sees it on its next turn. Neither mode starts\n"
          "an agent turn."))))

OW_RL_DEFINE(LocalShellResponse,
  record<LocalShellResponse>("LocalShellResponse",
    doc("Response body for `POST /local-shell` in both modes. In `!` mode the output\n"
        "is not persisted; in `!!` mode it is persisted for the agent's next turn."),
    field<&LocalShellResponse::command>("command"),
    field<&LocalShellResponse::stdout_text>("stdout", doc("Truncated to the last 4 KiB.")),
    field<&LocalShellResponse::stderr_text>("stderr", doc("Truncated to the last 4 KiB.")),
    field<&LocalShellResponse::exit_code>("exit_code", null_when_absent),
    field<&LocalShellResponse::shared_with_agent>("shared_with_agent")))

OW_RL_DEFINE(NotificationAutodrainRequest,
  record<NotificationAutodrainRequest>("NotificationAutodrainRequest", deny_unknown_fields,
    doc("Body of `POST /notification-autodrain` requests."),
    field<&NotificationAutodrainRequest::enabled>("enabled")))

OW_RL_DEFINE(NotificationAutodrainResponse,
  record<NotificationAutodrainResponse>("NotificationAutodrainResponse",
    doc("Body returned by `GET /notification-autodrain` and successful\n`POST /notification-autodrain` requests."),
    field<&NotificationAutodrainResponse::enabled>("enabled"),
    field<&NotificationAutodrainResponse::config_default>("config_default")))

}  // namespace ow::core
