// The first state of an attached interface: the four attach snapshots fetched at once, the
// drain that tells whether events queued meanwhile made them stale, and the state built
// from them. Drained events are never replayed onto a snapshot.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/link/external_event.hpp"
#include "cli/tui/state/app_state.hpp"
#include "client/daemon_transport.hpp"
#include "config/tui.hpp"
#include "core/wire/status_bodies.hpp"

namespace ow::cli::tui {

struct AttachSnapshots {
  core::SessionStateSnapshot state;
  core::SessionHistorySnapshot history;
  core::PermissionMonitorResponse monitor;
  core::JobsWindowResponseV1 jobs;
};

enum class PrehydrationRefetch : std::uint8_t { None = 0, StateOnly = 1, Full = 2 };

// What one queued stream item asks for; `highest` is raised to its seq.
PrehydrationRefetch classify_prehydration_item(const client::SseEvent& item, std::uint64_t since,
                                               std::uint64_t& highest);

struct DrainPass {
  std::uint64_t highest = 0;
  PrehydrationRefetch refetch = PrehydrationRefetch::None;
};
// Takes every queued item without waiting. Lease-lost and stream-end notices are appended to
// `kept`, in order, for the render loop: dropped, the interface would run disconnected as if
// it were attached. So are loaded-context events, which no snapshot holds. Everything else is
// dropped after it was looked at.
DrainPass drain_prehydration_events_since(TuiEventReceiver& receiver, std::uint64_t since,
                                          std::vector<TuiExternalEvent>& kept);

// The four requests at once; the first error in the fixed order.
rt::Task<std::expected<AttachSnapshots, std::string>> fetch_attach_snapshots(client::ProductionDaemonTransport transport);
rt::Task<std::expected<core::SessionStateSnapshot, std::string>> fetch_attach_state(
    client::ProductionDaemonTransport transport);

struct HydrationCounters {
  std::uint64_t drain_iters = 0;
  std::uint64_t fetch_count = 1;
};
// Drain passes and at most two refetches over `snapshots`; events left after the second
// refetch stay queued for the render loop.
rt::Task<std::expected<HydrationCounters, std::string>> drain_and_refetch(client::ProductionDaemonTransport transport,
                                                                         TuiEventReceiver* receiver,
                                                                         AttachSnapshots* snapshots,
                                                                         std::vector<TuiExternalEvent>* kept);

struct AttachIdentity {
  core::SessionId session_id;
  std::string active_model;
  std::vector<std::string> available_facets;
  bool announce_attach = false;
};

AppState build_attached_state(const AttachIdentity& identity, const core::HealthResponse& health,
                              const AttachSnapshots& snapshots, const config::TuiConfig& config, rt::Instant now);

}  // namespace ow::cli::tui
