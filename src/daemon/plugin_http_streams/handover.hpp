// The HTTP side of a plugin publication: closing admission, retiring every serving generation
// and waiting for its invocations, and the two ways of taking a retirement back (readmission of
// the owners still current and approved, or a plain restore after a failed commit).
#pragma once

#include "daemon/plugin_http_streams/plugin_http_state.hpp"
#include "daemon/plugin_http_streams/stream_registry.hpp"
#include "extensions/plugin_instance_manager.hpp"
#include "rt/task.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ow::daemon::plugin_http_streams {

// "plugin HTTP admission could not close: …" when another holder keeps admission closed.
std::expected<HttpAdmissionGuard, std::string> close_admission_for_publication(const HttpAdmissionFlag& flag);

struct RetirementFailure {
  PluginHttpStreamError error;
  std::vector<PluginHttpStreamOwner> retired_owners;  // retired before the failing one
  // "plugin HTTP stream retirement failed: …"
  std::string message() const;
};

// Retires, in order, the owner of every snapshot that serves HTTP (generation 0 skipped), each
// returning only after its streams closed and its last invocation lease dropped. A null registry
// retires nothing.
rt::Task<std::expected<std::vector<PluginHttpStreamOwner>, RetirementFailure>> retire_running_generations(
    std::vector<extensions::PluginHttpSnapshot> snapshots, std::shared_ptr<PluginHttpStreamRegistry> registry);

// Whether a snapshot's plugin is still approved at its package digest.
using SnapshotApproval = std::function<bool(const extensions::PluginHttpSnapshot&)>;

// Restores each owner whose snapshot (the current ones, taken once by the caller) is present,
// marked current and approved (`approved` runs on the blocking pool); every other owner stays
// retired. Never fails.
rt::Task<void> readmit_retired_owners(std::vector<extensions::PluginHttpSnapshot> current,
                                      std::shared_ptr<PluginHttpStreamRegistry> registry,
                                      std::vector<PluginHttpStreamOwner> retired_owners, SnapshotApproval approved);

// Restores every owner without checks (after a failed commit).
rt::Task<void> restore_retired_owners(std::shared_ptr<PluginHttpStreamRegistry> registry,
                                      std::vector<PluginHttpStreamOwner> retired_owners);

}  // namespace ow::daemon::plugin_http_streams
