// The fleet records: a Fenrock server's view of its registered projects and the sessions
// launched for them, as its fleet operations answer (catalog pages, the event journal, history
// pages, the error body). This program only describes them: their OpenAPI components and the
// JSON Schema of the fleet-event union; it exchanges none of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"
#include "core/state/public_history.hpp"
#include "core/sync/client_token.hpp"
#include "core/sync/sync_ids.hpp"

namespace ow::fenrock::wire {

enum class FleetFreshnessV1 { fresh, stale, unknown };
OW_RL_DECLARE(FleetFreshnessV1);

struct FleetAvailabilityV1 {
  bool read = false;
  bool history = false;
  bool resume = false;
  bool stop = false;
  bool reap = false;
  friend bool operator==(const FleetAvailabilityV1&, const FleetAvailabilityV1&) = default;
};
OW_RL_DECLARE(FleetAvailabilityV1);

struct FleetProjectV1 {
  std::string id;
  std::string path;
  std::string configuration_name;
  std::optional<std::string> project_kind;
  std::vector<std::string> launch_modes;
  std::optional<bool> branch_required;
  friend bool operator==(const FleetProjectV1&, const FleetProjectV1&) = default;
};
OW_RL_DECLARE(FleetProjectV1);

struct FleetSessionV1 {
  std::string id;
  std::string project_id;
  std::string lifecycle_state;
  std::string launch_mode;
  std::optional<std::string> branch_name;
  std::optional<core::SyncEpochId> daemon_epoch;
  FleetAvailabilityV1 availability;
  std::optional<std::string> title;
  std::optional<std::string> title_provenance;
  std::optional<bool> busy;
  std::optional<bool> attention;
  std::optional<core::RevisionString> activity_revision;
  std::optional<rl::Timestamp> activity_at;
  std::optional<rl::Timestamp> observed_at;
  FleetFreshnessV1 freshness = FleetFreshnessV1::unknown;
  std::optional<std::string> state_identity;
  std::optional<std::string> history_identity;
  friend bool operator==(const FleetSessionV1&, const FleetSessionV1&) = default;
};
OW_RL_DECLARE(FleetSessionV1);

struct FleetCatalogV1 {
  std::uint32_t version = 0;
  core::SyncEpochId fleet_epoch;
  core::RevisionString cursor;
  rl::Timestamp generated_at;
  std::string name;
  std::string version_name;
  std::vector<std::string> features;
  std::vector<FleetProjectV1> projects;
  std::vector<FleetSessionV1> sessions;
  friend bool operator==(const FleetCatalogV1&, const FleetCatalogV1&) = default;
};
OW_RL_DECLARE(FleetCatalogV1);

struct FleetCatalogPageV1 {
  FleetCatalogV1 catalog;
  std::uint32_t page = 0;
  std::uint32_t page_count = 0;
  std::uint64_t total_projects = 0;
  std::uint64_t total_sessions = 0;
  rl::Timestamp expires_at;
  core::RevisionString snapshot_cursor;
  std::optional<core::OpaqueClientToken> snapshot_token;
  std::optional<bool> truncated;
  friend bool operator==(const FleetCatalogPageV1&, const FleetCatalogPageV1&) = default;
};
OW_RL_DECLARE(FleetCatalogPageV1);

struct FleetHistoryResponseV1 {
  core::PublicHistoryPageV1 page;
  std::string source_identity;
  std::uint32_t page_number = 0;
  std::uint32_t page_count = 0;
  friend bool operator==(const FleetHistoryResponseV1&, const FleetHistoryResponseV1&) = default;
};
OW_RL_DECLARE(FleetHistoryResponseV1);

// Tagged by `type`; every member of a kind is required.
struct FleetEventV1 {
  struct EpochStarted {
    core::SyncEpochId fleet_epoch;
    core::RevisionString cursor;
    friend bool operator==(const EpochStarted&, const EpochStarted&) = default;
  };
  // A whole catalog is large beside the other kinds: held apart, inline on the wire.
  struct CatalogSnapshot {
    rl::Box<FleetCatalogV1> catalog;
    friend bool operator==(const CatalogSnapshot&, const CatalogSnapshot&) = default;
  };
  struct ProjectUpsert {
    FleetProjectV1 project;
    friend bool operator==(const ProjectUpsert&, const ProjectUpsert&) = default;
  };
  struct ProjectRemoved {
    std::string project_id;
    friend bool operator==(const ProjectRemoved&, const ProjectRemoved&) = default;
  };
  struct SessionUpsert {
    FleetSessionV1 session;
    friend bool operator==(const SessionUpsert&, const SessionUpsert&) = default;
  };
  struct SessionRemoved {
    std::string session_id;
    friend bool operator==(const SessionRemoved&, const SessionRemoved&) = default;
  };
  struct SummaryChanged {
    FleetSessionV1 session;
    friend bool operator==(const SummaryChanged&, const SummaryChanged&) = default;
  };
  struct Heartbeat {
    rl::Timestamp at;
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
  };
  struct ResetRequired {
    friend bool operator==(const ResetRequired&, const ResetRequired&) = default;
  };
  std::variant<EpochStarted, CatalogSnapshot, ProjectUpsert, ProjectRemoved, SessionUpsert, SessionRemoved,
               SummaryChanged, Heartbeat, ResetRequired>
      v;
  friend bool operator==(const FleetEventV1&, const FleetEventV1&) = default;
};
OW_RL_DECLARE(FleetEventV1);

struct FleetEventsV1 {
  core::SyncEpochId fleet_epoch;
  core::RevisionString cursor;
  std::optional<std::vector<FleetEventV1>> events;
  std::uint64_t heartbeat_interval_secs = 0;
  friend bool operator==(const FleetEventsV1&, const FleetEventsV1&) = default;
};
OW_RL_DECLARE(FleetEventsV1);

// The error body: a union tagged by `code` whose kinds carry nothing else.
enum class FleetErrorCode {
  snapshot_capacity_exceeded,
  reset_required,
  fleet_capacity_exceeded,
  snapshot_expired,
  cursor_too_old,
  epoch_mismatch,
  invalid_cursor,
  history_requires_stopped,
  history_not_finalized,
  history_corrupt,
  history_unavailable,
  history_source_changed,
  attachment_range_invalid,
  invalid_checkpoint,
  invalid_query,
};
struct FleetErrorV1 {
  template <FleetErrorCode C>
  struct Kind {
    friend bool operator==(const Kind&, const Kind&) = default;
  };
  using C = FleetErrorCode;
  std::variant<Kind<C::snapshot_capacity_exceeded>, Kind<C::reset_required>, Kind<C::fleet_capacity_exceeded>,
               Kind<C::snapshot_expired>, Kind<C::cursor_too_old>, Kind<C::epoch_mismatch>, Kind<C::invalid_cursor>,
               Kind<C::history_requires_stopped>, Kind<C::history_not_finalized>, Kind<C::history_corrupt>,
               Kind<C::history_unavailable>, Kind<C::history_source_changed>, Kind<C::attachment_range_invalid>,
               Kind<C::invalid_checkpoint>, Kind<C::invalid_query>>
      v;
  FleetErrorCode code() const { return static_cast<FleetErrorCode>(v.index()); }
  friend bool operator==(const FleetErrorV1&, const FleetErrorV1&) = default;
};
OW_RL_DECLARE(FleetErrorV1);

}  // namespace ow::fenrock::wire
