// Body of GET /lsp/status: the live language-server pool, the applicable catalog entries
// split by binary availability, and the bounded per-server failure history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/decl.hpp"

namespace ow::core {

// Open enumerations: known values plus any other text kept verbatim (`Unrecognized`).
enum class LspPoolStateKnown { spawning, active, retiring, failed };
enum class LspFailureKindKnown {
  spawn, child_exited, timeout, initialization, protocol, server_error, pool_capacity, negative_cached, cancelled, other
};
enum class LspFailurePhaseKnown { initialize, acquire, request, document_cleanup };
enum class LspFailureOperationKnown {
  initialize, acquire, open_document, diagnostics, definition, type_definition, implementation, references,
  document_symbol, workspace_symbol, rename, prepare_rename, custom_request, other
};
using LspPoolState = rl::Open<LspPoolStateKnown>;
using LspFailureKindV1 = rl::Open<LspFailureKindKnown>;
using LspFailurePhaseV1 = rl::Open<LspFailurePhaseKnown>;
using LspFailureOperationV1 = rl::Open<LspFailureOperationKnown>;
OW_RL_DECLARE(LspPoolState);
OW_RL_DECLARE(LspFailureKindV1);
OW_RL_DECLARE(LspFailurePhaseV1);
OW_RL_DECLARE(LspFailureOperationV1);

// The wire text of a value (the kept text for an unrecognised one).
std::string_view as_str(const LspFailureKindV1& v);
std::string_view as_str(const LspFailurePhaseV1& v);
std::string_view as_str(const LspFailureOperationV1& v);

// The plain-string twins.
struct LspPoolStateWire {
  std::string text;
  friend bool operator==(const LspPoolStateWire&, const LspPoolStateWire&) = default;
};
struct LspFailureKindV1Wire {
  std::string text;
  friend bool operator==(const LspFailureKindV1Wire&, const LspFailureKindV1Wire&) = default;
};
struct LspFailurePhaseV1Wire {
  std::string text;
  friend bool operator==(const LspFailurePhaseV1Wire&, const LspFailurePhaseV1Wire&) = default;
};
struct LspFailureOperationV1Wire {
  std::string text;
  friend bool operator==(const LspFailureOperationV1Wire&, const LspFailureOperationV1Wire&) = default;
};
LspPoolState from_wire(LspPoolStateWire w);
LspFailureKindV1 from_wire(LspFailureKindV1Wire w);
LspFailurePhaseV1 from_wire(LspFailurePhaseV1Wire w);
LspFailureOperationV1 from_wire(LspFailureOperationV1Wire w);
LspPoolStateWire to_wire(const LspPoolState& v);
LspFailureKindV1Wire to_wire(const LspFailureKindV1& v);
LspFailurePhaseV1Wire to_wire(const LspFailurePhaseV1& v);
LspFailureOperationV1Wire to_wire(const LspFailureOperationV1& v);

struct LspActiveServer {
  std::string server_id;
  std::string command;
  std::string cwd;
  LspPoolState state = LspPoolStateKnown::spawning;
  std::optional<std::string> failure;                    // only for failed entries
  std::optional<rl::Timestamp> negative_cache_until;      // only for failed entries
  friend bool operator==(const LspActiveServer&, const LspActiveServer&) = default;
};
OW_RL_DECLARE(LspActiveServer);

struct LspCatalogServer {
  std::string server_id;
  std::optional<std::string> language_id;   // written as null when absent
  std::vector<std::string> file_types;
  std::string command;
  std::optional<std::string> marker_dir;    // written as null; absent means the project root
  std::optional<std::string> superseded_by;
  friend bool operator==(const LspCatalogServer&, const LspCatalogServer&) = default;
};
OW_RL_DECLARE(LspCatalogServer);

// Redaction-safe: no free text.
struct LspServerFailureEventV1 {
  rl::Timestamp occurred_at;
  LspFailureKindV1 kind = LspFailureKindKnown::other;
  LspFailureOperationV1 operation = LspFailureOperationKnown::other;
  LspFailurePhaseV1 phase = LspFailurePhaseKnown::request;
  std::optional<std::int64_t> json_rpc_code;
  friend bool operator==(const LspServerFailureEventV1&, const LspServerFailureEventV1&) = default;
};
OW_RL_DECLARE(LspServerFailureEventV1);

struct LspServerFailureGroupV1 {
  std::string server_id;
  std::string command;
  std::string root;
  std::vector<LspServerFailureEventV1> events;   // oldest first; producers keep at most eight
  friend bool operator==(const LspServerFailureGroupV1&, const LspServerFailureGroupV1&) = default;
};
OW_RL_DECLARE(LspServerFailureGroupV1);

struct LspStatusResponse {
  std::vector<LspActiveServer> active;
  std::vector<LspCatalogServer> installed;
  std::vector<LspCatalogServer> missing;
  std::vector<LspServerFailureGroupV1> failure_history;
  friend bool operator==(const LspStatusResponse&, const LspStatusResponse&) = default;
};
OW_RL_DECLARE(LspStatusResponse);

}  // namespace ow::core
