// The exposure discontinuity ledger: each change of the tool set or model shown to the model
// waits here until a request carrying it is committed. The request shaping snapshots the ledger,
// shapes with the snapshot and then claims exactly that prefix.
//
// The MCP reminder book: at most one reconnect reminder per server and 300-second window, with a
// reservation so two paths never remind twice; and the tool names each server last offered, so
// that a shrinking catalog can be reported.
//
// Every method takes one lock for its whole body and never suspends.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/tool_exposure.hpp"

namespace ow::daemon::tool_registry {

struct ExposureDiscontinuityEntry {
  core::ExposurePlanDiscontinuityTrace trace;
  std::uint64_t ordinal = 0;
  friend bool operator==(const ExposureDiscontinuityEntry&, const ExposureDiscontinuityEntry&) = default;
};

struct ExposureTraceSnapshot {
  std::vector<ExposureDiscontinuityEntry> entries;
  std::vector<core::ExposurePlanDiscontinuityTrace> traces() const;
  std::vector<std::uint64_t> ordinals() const;
};

class ExposureLedger {
 public:
  // The entry's ordinal, taken from the counter while the ledger lock is held.
  std::uint64_t arm_exposure_discontinuity(core::ExposurePlanDiscontinuityTrace trace);
  ExposureTraceSnapshot snapshot_exposure_discontinuities() const;
  // Removes the snapshot's entries when the ledger still starts with exactly them.
  bool claim_exposure_discontinuities(const ExposureTraceSnapshot& snapshot);
  // Puts entries back at the front, in their order.
  void restore_exposure_discontinuities(std::vector<ExposureDiscontinuityEntry> entries);
  // Swaps the claimed prefix for the replacement when nothing was armed or claimed since the
  // expected ordinal was read; raises the counter to the replacement's floor.
  bool commit_preflight_exposure_prefix(const ExposureTraceSnapshot& claimed,
                                        std::vector<ExposureDiscontinuityEntry> replacement,
                                        std::uint64_t expected_ordinal);
  std::uint64_t next_ordinal() const { return ordinal_.load(); }

 private:
  mutable std::mutex mutex_;
  std::vector<ExposureDiscontinuityEntry> entries_;
  std::atomic<std::uint64_t> ordinal_{0};
};

inline constexpr std::uint64_t kMcpReconnectReminderWindowSecs = 300;

struct McpReconnectReminderEntry {
  std::optional<std::uint64_t> last_reminded_at;   // seconds since the Unix epoch
  std::optional<std::uint64_t> reserved_at;
  bool in_outage = false;
  friend bool operator==(const McpReconnectReminderEntry&, const McpReconnectReminderEntry&) = default;
};

// Whether a reconnect reminder may be reserved now: the server is in an outage, no reservation
// younger than `window` seconds is pending, and no reminder was delivered yet or the last one
// more than `window` seconds ago. A stored time in the future counts as no time passed.
bool should_attempt_with_window(const McpReconnectReminderEntry& entry, std::uint64_t now, std::uint64_t window);

struct McpServerCatalogEntry {
  std::string server;
  std::uint8_t attribute = 0;
  std::optional<std::set<std::string>> tools;   // none when the catalog is not known
};

struct ShrunkMcpCatalog {
  std::string server;
  std::vector<std::string> removed;   // in set order
  std::uint8_t attribute = 0;
  friend bool operator==(const ShrunkMcpCatalog&, const ShrunkMcpCatalog&) = default;
};

class McpReminderBook {
 public:
  void mark_mcp_reconnect_outage(const std::string& server);
  void clear_mcp_reconnect_outage(const std::string& server);
  bool try_reserve_mcp_reconnect_reminder(const std::string& server, std::uint64_t now);
  void commit_mcp_reconnect_reminder(const std::string& server, std::uint64_t now);
  void release_mcp_reconnect_reminder(const std::string& server);
  void remove_mcp_reconnect_reminder_entry(const std::string& server);
  std::optional<McpReconnectReminderEntry> reminder_entry(const std::string& server) const;

  // Records each known catalog as its server's baseline and forgets the servers not listed.
  std::vector<ShrunkMcpCatalog> transition_mcp_catalog_baselines(std::span<const McpServerCatalogEntry> servers);

 private:
  mutable std::mutex reminders_mutex_;
  std::map<std::string, McpReconnectReminderEntry, std::less<>> reminders_;
  std::mutex baselines_mutex_;
  std::map<std::string, std::set<std::string>, std::less<>> baselines_;
};

}  // namespace ow::daemon::tool_registry
