// One plugin HTTP stream: its owner and lifecycle, shared between the registry's `streams` map and
// the operations in progress on it, and the close routine that retirement, close and expiry share.
#pragma once

#include "daemon/plugin_http_streams/stream_error.hpp"
#include "daemon/plugin_http_streams/stream_registry.hpp"
#include "rt/task.hpp"

#include <expected>
#include <memory>

namespace ow::daemon::plugin_http_streams {

struct StreamEntry {
  explicit StreamEntry(PluginHttpStreamOwner o) : owner(std::move(o)) {}
  PluginHttpStreamOwner owner;
};

// Marks the entry closing, drops its pending head, raises its abort signals (`abort_body` too
// when `abort`), closes its frame queue and returns once no writer is in flight.
rt::Task<std::expected<void, PluginHttpStreamError>> close_stream_entry(std::shared_ptr<StreamEntry> entry,
                                                                        bool abort);

}  // namespace ow::daemon::plugin_http_streams
