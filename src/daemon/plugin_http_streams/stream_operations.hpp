// What the route and the plugin's host operations do with a registry's streams: reserve one,
// look one up for its owner, commit its head, write an event, close it; and the registry's
// expiry sweeper, which removes and aborts streams past their deadline or without a client.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "daemon/plugin_http_streams/stream_entry.hpp"
#include "daemon/plugin_http_streams/stream_registry.hpp"
#include "rt/task.hpp"

namespace ow::daemon::plugin_http_streams {

struct StreamReservation {
  PluginHttpStreamId id;
  std::shared_ptr<StreamEntry> entry;
  std::unique_ptr<PluginHttpStreamResponse> response;
};

// ShutDown, GenerationRetired, AtCapacity or IdSequenceExhausted; nothing is inserted then.
rt::Task<std::expected<StreamReservation, PluginHttpStreamError>> reserve_stream(
    std::shared_ptr<PluginHttpStreamRegistry> registry, PluginHttpStreamOwner owner, CompiledEventSchemas schemas);

// NotOpen, WrongOwner, ClientDisconnected.
rt::Task<std::expected<std::shared_ptr<StreamEntry>, PluginHttpStreamError>> lookup_stream(
    std::shared_ptr<PluginHttpStreamRegistry> registry, PluginHttpStreamId id, PluginHttpStreamOwner owner);

rt::Task<std::expected<void, PluginHttpStreamError>> commit_stream(std::shared_ptr<PluginHttpStreamRegistry> registry,
                                                                   PluginHttpStreamId id, PluginHttpStreamOwner owner,
                                                                   std::uint16_t status,
                                                                   std::map<std::string, std::string> headers);

rt::Task<std::expected<void, PluginHttpStreamError>> write_stream_event(
    std::shared_ptr<PluginHttpStreamRegistry> registry, PluginHttpStreamOwner owner, PluginHttpStreamId id,
    std::string event, boost::json::value data, StreamEntry::WriteMode mode);

// The plugin's graceful close: what was queued is still delivered.
rt::Task<std::expected<void, PluginHttpStreamError>> close_stream(std::shared_ptr<PluginHttpStreamRegistry> registry,
                                                                  PluginHttpStreamId id, PluginHttpStreamOwner owner);

// Spawns the registry's sweeper on the current runtime (none: no sweeper). It holds the registry
// weakly and ends once the registry is gone.
void start_stream_sweeper(const std::shared_ptr<PluginHttpStreamRegistry>& registry);

}  // namespace ow::daemon::plugin_http_streams
