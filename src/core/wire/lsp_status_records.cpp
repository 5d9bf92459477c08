// Field tables of the language-server status body.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/wire/lsp_status.hpp"

namespace ow::core {

OW_RL_DEFINE(LspPoolState,
  open_enum<LspPoolStateKnown>("LspPoolState", doc("The current state of a language-server pool entry."),
    value(LspPoolStateKnown::spawning, "spawning"),
    value(LspPoolStateKnown::active, "active"),
    value(LspPoolStateKnown::retiring, "retiring"),
    value(LspPoolStateKnown::failed, "failed")))

OW_RL_DEFINE(LspFailureKindV1,
  open_enum<LspFailureKindKnown>("LspFailureKindV1",
    doc("Normalized failure kind recorded in the bounded per-server failure history."),
    value(LspFailureKindKnown::spawn, "spawn"),
    value(LspFailureKindKnown::child_exited, "child_exited"),
    value(LspFailureKindKnown::timeout, "timeout"),
    value(LspFailureKindKnown::initialization, "initialization"),
    value(LspFailureKindKnown::protocol, "protocol"),
    value(LspFailureKindKnown::server_error, "server_error"),
    value(LspFailureKindKnown::pool_capacity, "pool_capacity"),
    value(LspFailureKindKnown::negative_cached, "negative_cached"),
    value(LspFailureKindKnown::cancelled, "cancelled"),
    value(LspFailureKindKnown::other, "other")))

OW_RL_DEFINE(LspFailurePhaseV1,
  open_enum<LspFailurePhaseKnown>("LspFailurePhaseV1",
    doc("Request lifecycle phase captured in the bounded per-server failure history."),
    value(LspFailurePhaseKnown::initialize, "initialize"),
    value(LspFailurePhaseKnown::acquire, "acquire"),
    value(LspFailurePhaseKnown::request, "request"),
    value(LspFailurePhaseKnown::document_cleanup, "document_cleanup")))

OW_RL_DEFINE(LspFailureOperationV1,
  open_enum<LspFailureOperationKnown>("LspFailureOperationV1",
    doc("Bounded operation vocabulary recorded in the bounded per-server failure history."),
    value(LspFailureOperationKnown::initialize, "initialize"),
    value(LspFailureOperationKnown::acquire, "acquire"),
    value(LspFailureOperationKnown::open_document, "open_document"),
    value(LspFailureOperationKnown::diagnostics, "diagnostics"),
    value(LspFailureOperationKnown::definition, "definition"),
    value(LspFailureOperationKnown::type_definition, "type_definition"),
    value(LspFailureOperationKnown::implementation, "implementation"),
    value(LspFailureOperationKnown::references, "references"),
    value(LspFailureOperationKnown::document_symbol, "document_symbol"),
    value(LspFailureOperationKnown::workspace_symbol, "workspace_symbol"),
    value(LspFailureOperationKnown::rename, "rename"),
    value(LspFailureOperationKnown::prepare_rename, "prepare_rename"),
    value(LspFailureOperationKnown::custom_request, "custom_request"),
    value(LspFailureOperationKnown::other, "other")))

OW_RL_DEFINE(LspActiveServer,
  record<LspActiveServer>("LspActiveServer",
    doc("One live language-server pool entry."),
    field<&LspActiveServer::server_id>("server_id"),
    field<&LspActiveServer::command>("command"),
    field<&LspActiveServer::cwd>("cwd"),
    field<&LspActiveServer::state>("state"),
    field<&LspActiveServer::failure>("failure"),
    field<&LspActiveServer::negative_cache_until>("negative_cache_until")))

OW_RL_DEFINE(LspCatalogServer,
  record<LspCatalogServer>("LspCatalogServer",
    doc("A catalog entry applicable to the session project root."),
    field<&LspCatalogServer::server_id>("server_id"),
    field<&LspCatalogServer::language_id>("language_id", null_when_absent),
    field<&LspCatalogServer::file_types>("file_types"),
    field<&LspCatalogServer::command>("command"),
    field<&LspCatalogServer::marker_dir>("marker_dir", null_when_absent,
      doc("First detected root-relative marker directory, in the server's configured marker order.\n"
          "`None` means the marker was found at the project root.")),
    field<&LspCatalogServer::superseded_by>("superseded_by",
      doc("Higher-priority detected entries that cover every file type this entry serves.\n"
          "The value names the highest-priority entry among any joint superseders."))))

OW_RL_DEFINE(LspServerFailureEventV1,
  record<LspServerFailureEventV1>("LspServerFailureEventV1",
    doc("One bounded, redaction-safe failure event in `GET /lsp/status`."),
    field<&LspServerFailureEventV1::occurred_at>("occurred_at",
      doc("UTC time the failure occurred (captured once at record time).")),
    field<&LspServerFailureEventV1::kind>("kind"),
    field<&LspServerFailureEventV1::operation>("operation"),
    field<&LspServerFailureEventV1::phase>("phase"),
    field<&LspServerFailureEventV1::json_rpc_code>("json_rpc_code",
      doc("JSON-RPC error code when the server supplied one."))))

OW_RL_DEFINE(LspServerFailureGroupV1,
  record<LspServerFailureGroupV1>("LspServerFailureGroupV1",
    doc("One server identity's retained failure history in `GET /lsp/status`."),
    field<&LspServerFailureGroupV1::server_id>("server_id"),
    field<&LspServerFailureGroupV1::command>("command"),
    field<&LspServerFailureGroupV1::root>("root", doc("Resolved server root (working directory) at the failure.")),
    field<&LspServerFailureGroupV1::events>("events", doc("Newest-last, at most eight events for this identity."))))

OW_RL_DEFINE(LspStatusResponse,
  record<LspStatusResponse>("LspStatusResponse",
    doc("Body of `GET /lsp/status`."),
    field<&LspStatusResponse::active>("active", doc("Live pool entries, sorted by server id and working directory.")),
    field<&LspStatusResponse::installed>("installed",
      doc("Catalog entries ready to run but not currently in the live pool, in catalog precedence order.")),
    field<&LspStatusResponse::missing>("missing", doc("Applicable catalog entries whose server binary is unavailable.")),
    field<&LspStatusResponse::failure_history>("failure_history", skip_if_empty,
      doc("Bounded per-server failure history retained for the daemon's\n"
          "lifetime (additive, defaulted for pre-history consumers). Groups\n"
          "include servers with no live entry; each group carries at most the\n"
          "newest eight events for its identity."))))

}  // namespace ow::core
