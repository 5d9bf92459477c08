// Field tables of the idempotent client operation records.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/sync/client_operation.hpp"

namespace ow::core {

OW_RL_DEFINE(KnownClientOperationStatus,
             string_enum<KnownClientOperationStatus>(
                 "KnownClientOperationStatus", value(KnownClientOperationStatus::admitted, "admitted"),
                 value(KnownClientOperationStatus::in_progress, "in_progress"),
                 value(KnownClientOperationStatus::completed, "completed"),
                 value(KnownClientOperationStatus::failed, "failed")));

OW_RL_DEFINE(ClientOperationStatus,
             open_enum<KnownClientOperationStatus>(
                 "ClientOperationStatus", doc("The lifecycle status of a correlated client operation."),
                 value(KnownClientOperationStatus::admitted, "admitted"),
                 value(KnownClientOperationStatus::in_progress, "in_progress"),
                 value(KnownClientOperationStatus::completed, "completed"),
                 value(KnownClientOperationStatus::failed, "failed")));

OW_RL_DEFINE(ClientOperationContextV1,
             record<ClientOperationContextV1>(
                 "ClientOperationContextV1",
                 doc("Additive operation-correlation context accepted on existing command\n"
                     "routes. The operation key is the immutable `(window, operation)` pair;\n"
                     "retries must reuse the original pair and payload."),
                 field<&ClientOperationContextV1::daemon_epoch>(
                     "daemon_epoch", doc("Epoch the client observed when obtaining the window. Mismatched\n"
                                         "epochs are rejected with `epoch_mismatch`.")),
                 field<&ClientOperationContextV1::window>(
                     "window", doc("Server-issued signed operation-window token (10-minute default).")),
                 field<&ClientOperationContextV1::operation>(
                     "operation", doc("Client-chosen operation UUID. Unique within one window."))));

OW_RL_DEFINE(PublicOperationWindowV1,
             record<PublicOperationWindowV1>(
                 "PublicOperationWindowV1", doc("Server-issued operation window."),
                 field<&PublicOperationWindowV1::window_id>("window_id", doc("Window id.")),
                 field<&PublicOperationWindowV1::token>(
                     "token", doc("Signed window token to embed in `ClientOperationContextV1`.")),
                 field<&PublicOperationWindowV1::expires_at>("expires_at", doc("When the window expires."))));

OW_RL_DEFINE(ClientOperationResultV1,
             record<ClientOperationResultV1>(
                 "ClientOperationResultV1", doc("Result/replay body for a correlated client operation."),
                 field<&ClientOperationResultV1::daemon_epoch>("daemon_epoch",
                                                               doc("Epoch that processed the operation.")),
                 field<&ClientOperationResultV1::window_id>("window_id", doc("Window id bound to the operation.")),
                 field<&ClientOperationResultV1::operation>("operation", doc("The client operation UUID.")),
                 field<&ClientOperationResultV1::status>("status", doc("Lifecycle status.")),
                 field<&ClientOperationResultV1::committed_cursor>(
                     "committed_cursor", doc("The sync cursor committed by (or current after) this operation.")),
                 field<&ClientOperationResultV1::outcome>("outcome", skip_if_json_null,
                                                          doc("Command-specific outcome payload (replay-safe).")),
                 field<&ClientOperationResultV1::error>("error",
                                                        doc("Typed failure detail when `status = failed`."))));

}  // namespace ow::core
