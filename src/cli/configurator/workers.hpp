// The configurator's background workers as its loop sees them: the probe jobs and their
// statuses, the model discovery handle, its generation and its per-provider statuses, and the
// device login session. Every worker is a thread of its own that only sends; the loop polls
// without blocking, in a fixed order, and never joins a thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/dynamic_catalog.hpp"
#include "rt/oneshot.hpp"
#include "tui_kit/input_event.hpp"

namespace ow::cli::configurator {

struct ConfiguratorState;
class DeviceLoginSession;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct ProbeStatus {
  enum class Kind : std::uint8_t { running = 0, succeeded = 1, failed = 2 };
  Kind kind = Kind::running;
  std::vector<std::string> models;   // succeeded
  std::string message;               // failed
  friend bool operator==(const ProbeStatus&, const ProbeStatus&) = default;
};

struct ProbeResult {
  std::string provider;
  std::expected<std::vector<std::string>, std::string> models;
};

struct ProbeJob {
  rt::oneshot::Receiver<ProbeResult> receiver;
  std::string provider;
  CancelFlag cancel;
};

struct ProviderDiscoveryStatus {
  enum class Kind : std::uint8_t { discovering, ready, no_models, failed, not_attempted };
  enum class NotAttempted : std::uint8_t { provider_disabled, unresolved_value };
  Kind kind = Kind::discovering;
  bool refresh_failed = false;                  // ready: served from the cache after a failed refresh
  std::optional<std::string> refresh_reason;    // ready with refresh_failed
  std::string code;                             // failed
  std::string message;                          // failed
  NotAttempted reason = NotAttempted::unresolved_value;
  friend bool operator==(const ProviderDiscoveryStatus&, const ProviderDiscoveryStatus&) = default;
};

struct DiscoveryResult {
  std::vector<config::DiscoveredProviderCatalog> catalogs;
  std::vector<std::pair<std::string, ProviderDiscoveryStatus>> statuses;
  std::uint64_t generation = 0;
};

struct DiscoveryWorkerHandle {
  rt::oneshot::Receiver<DiscoveryResult> receiver;
  CancelFlag cancel;
  std::optional<std::filesystem::path> cache_root;   // none: the cache is unavailable
};

struct BackgroundWorkers {
  std::vector<ProbeJob> probe_jobs;                 // in start order
  std::map<std::string, ProbeStatus> probe_statuses;
  std::optional<DiscoveryWorkerHandle> discovery;
  std::uint64_t discovery_generation = 0;
  std::map<std::string, ProviderDiscoveryStatus> discovery_statuses;
  std::unique_ptr<DeviceLoginSession> device_login;

  BackgroundWorkers();
  ~BackgroundWorkers();
};

// One loop tick: the device login first, then, each only while nothing before it changed, the
// MCP OAuth login, the probes and the discovery. Whether anything changed.
bool poll_background_workers(ConfiguratorState& state);
// L (account login) in the Providers pane, F5 (model discovery retry) there and in the Models
// pane; whether the key was taken.
bool handle_worker_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
// When the configurator closes: every cancel flag set, sessions and handles dropped, running
// discoveries marked stopped. Threads are not joined.
void stop_all_workers(ConfiguratorState& state);

}  // namespace ow::cli::configurator
