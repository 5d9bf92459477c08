// The daemon's plugin HTTP cells: the admission flag, the stream registry created on the first
// plugin HTTP request that passes its approval check, and the locks of the publication step and
// of the plugin HTTP route.
#pragma once

#include "daemon/plugin_http_streams/stream_registry.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

#include <expected>
#include <memory>
#include <mutex>
#include <variant>

namespace ow::daemon::plugin_http_streams {

struct PluginHttpState {
  HttpAdmissionFlag admission = make_http_admission_flag();
  // Taken by the publication step after its dry run, held until it ends.
  rt::Mutex<std::monostate> plugin_http_lock;
  // Taken by the plugin HTTP route around its approval check, lease and stream reservation.
  rt::Mutex<std::monostate> route_lock;

  // The registry, or null before the first plugin HTTP request created it.
  std::shared_ptr<PluginHttpStreamRegistry> registry() const;
  // The registry, created with `limits` on first use; a failed creation leaves the cell empty
  // for the next request.
  std::expected<std::shared_ptr<PluginHttpStreamRegistry>, PluginHttpStreamError> get_or_create_registry(
      const PluginHttpStreamLimits& limits = PluginHttpStreamLimits::daemon_defaults(),
      const EntropySource& entropy = os_entropy);

 private:
  mutable std::mutex registry_mutex_;
  std::shared_ptr<PluginHttpStreamRegistry> registry_;
};

std::shared_ptr<PluginHttpState> make_plugin_http_state();

// The route's retirement of an owner whose approval is gone: admission is closed around the call
// when it is open (and reopened afterwards); when a publication already holds it closed the
// retirement runs under that.
rt::Task<std::expected<void, PluginHttpStreamError>> retire_generation_with_admission_closed(
    HttpAdmissionFlag admission, std::shared_ptr<PluginHttpStreamRegistry> registry, PluginHttpStreamOwner owner);

}  // namespace ow::daemon::plugin_http_streams
